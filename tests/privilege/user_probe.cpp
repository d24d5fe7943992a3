// The client's session-bound pieces, one command at a time, for tests that
// run them as another user:
//   user_probe settings | save-token T | load-token | toast BODY | proxy-on ADDR | proxy-off
// Prints the result (or "error <text>") on one line.
#include <cstdio>
#include <string>

#include "notify/notify.h"
#include "session/session.h"
#include "settings/settings.h"
#include "winproxy/proxy.h"

namespace {

int report(const utils::Status& st) {
    if (st) {
        std::puts("ok");
        return 0;
    }
    std::printf("error %s\n", st.error().message().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // No GuardianMain: each command is its own short process, and a guardian
    // would undo proxy-on the moment this one exits.
    std::string cmd = argc > 1 ? argv[1] : "";
    std::string arg = argc > 2 ? argv[2] : "";
    if (cmd == "settings") {
        std::puts(settings::Get().backendURL.c_str());
        return 0;
    }
    if (cmd == "save-token") return report(session::SaveToken(arg));
    if (cmd == "load-token") {
        auto t = session::LoadToken();
        if (!t) return report(std::unexpected(t.error()));
        std::puts(t->c_str());
        return 0;
    }
    if (cmd == "toast") return report(notify::Connected(arg));
    if (cmd == "proxy-on") return report(winproxy::SetSystemWideProxyHTTP(arg));
    if (cmd == "proxy-off") return report(winproxy::ResetSystemWideProxy());
    std::fputs("usage: user_probe settings|save-token T|load-token|toast BODY|proxy-on ADDR|proxy-off\n", stderr);
    return 2;
}
