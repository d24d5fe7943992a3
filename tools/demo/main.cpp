// tunvora-demo: a local stand-in for the service's account backend, status
// service and release feed, for trying the client on one machine.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "demo.h"

namespace {

constexpr const char* kUsage = R"(usage: tunvora-demo [options]
  --dir DIR              folder for accounts.db, tunvora.ini and v2ray.json
                         (default: a new folder under the temporary folder)
  --vless-tcp-port N     the local v2ray's VLESS/TCP port   (default: a free port)
  --vless-ws-port N      the local v2ray's VLESS/WS port    (default: a free port)
  --vmess-ws-port N      the local v2ray's VMess/WS port    (default: a free port)
  --vless-id UUID        the VLESS user id                  (default: random)
  --vmess-id UUID        the VMess user id                  (default: random)
  --release-repo O/N     the repository the feed answers for (default: Tunvora/APP)
  --offer-release TAG    offer TAG as a newer release (default: no newer release)
  --release-asset FILE   the file offered with it (default: a small ZIP made here)
  --release-signature K  how it is signed: good (default), other-key, missing or
                         truncated, to see the client refuse a tampered release
Serves on loopback until interrupted; the release feed is HTTPS with a
certificate from an authority made at each start (DIR/authority.pem: the
client's SSL_CERT_FILE), and the offer lasts until its asset is downloaded. The v2ray config it writes matches the
share links it hands out: run v2ray with it ("v2ray -config DIR/v2ray.json").
)";

// Parses the whole string as a decimal port. Empty text, trailing characters ("80x") and numbers
// outside 1 to 65535 fail, and out is written only on success. An overflowing number is clamped by
// strtol to a long's limit, so the range check rejects it too. 0 is refused because in V2Ray it
// means "let the demo choose".
bool parsePort(const char* s, int& out) {
    char* end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 1 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// Returns 2 for a bad command line, 1 when the folder or the demo can't be set up, and 0 after
// --help or a stop signal.
int main(int argc, char** argv) {
    demo::Options opts;
    opts.currentVersion = TUNVORA_VERSION;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Tested before the check for a value, since help is the one option that takes none.
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tunvora-demo: %s needs a value\n%s", a.c_str(), kUsage);
            return 2;
        }
        // Steps i past the value, so the loop's own ++i lands on the next option. The value is
        // taken as it stands, even if it starts with dashes: "--dir --help" names a folder
        // "--help".
        const char* v = argv[++i];
        bool ok = true;
        if (a == "--dir") opts.dir = v;
        else if (a == "--vless-tcp-port") ok = parsePort(v, opts.v2ray.vlessTcpPort);
        else if (a == "--vless-ws-port") ok = parsePort(v, opts.v2ray.vlessWsPort);
        else if (a == "--vmess-ws-port") ok = parsePort(v, opts.v2ray.vmessWsPort);
        else if (a == "--vless-id") opts.v2ray.vlessID = v;
        else if (a == "--vmess-id") opts.v2ray.vmessID = v;
        else if (a == "--release-repo") opts.releaseRepo = v;
        else if (a == "--offer-release") opts.offerRelease = v;
        else if (a == "--release-asset") opts.releaseAsset = v;
        else if (a == "--release-signature") {
            using S = demo::Options::Signature;
            const std::pair<const char*, S> kinds[] = {
                {"good", S::Good}, {"other-key", S::OtherKey}, {"missing", S::Missing}, {"truncated", S::Truncated}};
            // Flipped to fail by default: only a matching name in the table sets ok again.
            ok = false;
            for (auto [name, kind] : kinds)
                if (std::strcmp(v, name) == 0) opts.releaseSignature = kind, ok = true;
        }
        else {
            std::fprintf(stderr, "tunvora-demo: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "tunvora-demo: %s: not a valid value: %s\n%s", a.c_str(), v, kUsage);
            return 2;
        }
    }
    // Checked after the loop so that the two options can come in either order.
    if (!opts.releaseAsset.empty() && opts.offerRelease.empty()) {
        std::fprintf(stderr, "tunvora-demo: --release-asset needs --offer-release\n");
        return 2;
    }
    if (opts.dir.empty()) {
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the
        // real folder name afterwards.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tunvora-demo-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("tunvora-demo: mkdtemp");
            return 1;
        }
        opts.dir = tmpl;
    }

    // Signals are taken by sigwait below, not by whichever server thread runs.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    // Must come before Demo::Start: new threads inherit the mask of the thread that creates them.
    // A signal arriving during the start stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // A client that closes its connection early then makes a write fail with EPIPE instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);

    auto d = demo::Demo::Start(opts);
    if (!d) {
        std::fprintf(stderr, "tunvora-demo: %s\n", d.error().message().c_str());
        return 1;
    }
    // Read back from the demo because opts still holds 0 for ports it was left to choose. The
    // reference must not be used after the reset below.
    const auto& v = (*d)->v2ray();
    std::printf("tunvora-demo: account API    %s\n", (*d)->apiURL().c_str());
    std::printf("tunvora-demo: status service %s\n", (*d)->statusURL().c_str());
    std::printf("tunvora-demo: release feed   %s (%s)\n", (*d)->releaseAPI().c_str(),
                opts.offerRelease.empty() ? "no newer release" : ("offers " + opts.offerRelease).c_str());
    std::printf("tunvora-demo: its authority  %s (the client's SSL_CERT_FILE)\n", (*d)->authorityFile().c_str());
    std::printf("tunvora-demo: accounts       %s\n", (*d)->databasePath().c_str());
    std::printf("tunvora-demo: v2ray config   %s (VLESS/TCP %d, VLESS/WS %d, VMess/WS %d)\n",
                (*d)->v2rayConfigPath().c_str(), v.vlessTcpPort, v.vlessWsPort, v.vmessWsPort);
    std::printf("tunvora-demo: settings file  %s\n", (*d)->settingsPath().c_str());
    std::printf("tunvora-demo: start the client with TUNVORA_SETTINGS=%s\n", (*d)->settingsPath().c_str());
    // Stdout is fully buffered when piped or sent to a file, so without this a reader could see
    // nothing while sigwait blocks.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("tunvora-demo: stopping (%s)\n", strsignal(sig));
    // Resets the unique_ptr inside the result, destroying the Demo here, before main returns.
    d->reset();
    return 0;
}
