// The demo services, driven by the client's own packages and by raw HTTP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>
#include <tuple>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "demo.h"
#include "settings/settings.h"
#include "updater/internal.h"
#include "testutil.h"
#include "urlparse/urlparse.h"
#include "utils/context.h"
#include "utils/process.h"
#include "v2ray.h"

namespace {

using json = nlohmann::json;

// Starts the demo services in a temporary folder and checks them from outside, the way a client
// meets them. The fixture owns one running demo, and its start() replaces that with another on the
// same folder, so a test can restart the services or change their options while the files stay.
// Tests sign up accounts over the API, then compare what the demo object reports about its URLs,
// ports and credentials with what the share links, settings file, metrics and release feed say.
// The last test runs the demo as a separate program and ends it with a signal.
std::string sha256Hex(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[sizeof d * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    return hex;
}

// A demo is already running when a test body begins. `dir` is declared before `d`, so the demo is
// destroyed first and its folder outlives it.
class DemoTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(demo::Options o) {
        // The old demo has to be gone before the new one opens the same folder and database. The
        // options come by value, since the folder and version are overwritten here whatever the
        // caller passed.
        d.reset();
        o.dir = dir.file("demo");
        o.currentVersion = "v1.1.0";
        auto s = demo::Demo::Start(o);
        ASSERT_TRUE(s) << s.error().message();
        d = std::move(*s);
    }

    // Built anew on each call, so it follows the current demo's URL after a restart.
    api::Client client() const { return api::Client{.URL = d->apiURL()}; }
    httplib::Client raw(const std::string& url) const { return httplib::Client(url); }

    // Signs up and returns the token.
    std::string signup(const std::string& name, const std::string& password) {
        // This function returns a value, so it can't use ASSERT. A failed signup is recorded by
        // EXPECT, and the caller goes on with an empty token.
        auto r = client().Signup(utils::Context::background(), name, password);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? r->Data.Token : "";
    }

    testutil::TempDir dir;
    std::unique_ptr<demo::Demo> d;
};

TEST_F(DemoTest, ClientSignsUpLogsInAndListsWorkingShareLinks) {
    auto ctx = utils::Context::background();
    // The name is given in three spellings: signed up as "Alice", logged in as "ALICE" and
    // reported as "alice" both times. Logging in issues a second token without ending the first,
    // which is verified again after the restart below.
    std::string t1 = signup("Alice", "correct horse");
    auto who = client().Verify(ctx, t1);
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(who->Data.Username, "alice");

    auto login = client().Login(ctx, "ALICE", "correct horse");
    ASSERT_TRUE(login) << login.error().message();
    EXPECT_NE(login->Data.Token, t1);
    EXPECT_EQ(login->Data.Username, "alice");

    auto list = client().GetInbounds(ctx, login->Data.Token);
    ASSERT_TRUE(list) << list.error().message();
    const auto& items = list->Data.Inbounds;
    ASSERT_EQ(items.size(), 3u);
    const auto& v = d->v2ray();
    // Looking items up by remark makes the check independent of the order in the list. Together
    // with the size check above, finding all three remarks means that none is missing or doubled.
    std::map<std::string, api::InboundItem> byRemark;
    for (const auto& it : items) byRemark[it.Remark] = it;

    // The expected ports and paths are read from the running demo, because they can differ from
    // run to run. A plain TCP link has no path, hence the empty one.
    struct Want {
        std::string remark;
        bool vmess;
        int port;
        std::string net;
        std::string path;
    } wants[] = {{"VLESS TCP", false, v.vlessTcpPort, "tcp", ""},
                 {"VLESS WS", false, v.vlessWsPort, "ws", v.vlessWsPath},
                 {"VMess WS", true, v.vmessWsPort, "ws", v.vmessWsPath}};
    for (const auto& w : wants) {
        SCOPED_TRACE(w.remark);
        ASSERT_TRUE(byRemark.count(w.remark));
        const auto& it = byRemark[w.remark];
        auto link = urlparse::ParseLink(it.Config);
        ASSERT_TRUE(link) << link.error().message();
        if (w.vmess) {
            // std::get throws if the link was parsed as the other protocol, so a wrong scheme
            // fails the test here.
            auto& m = std::get<urlparse::VMess>(*link);
            EXPECT_EQ(m.ID, v.vmessID);
            EXPECT_EQ(std::tie(m.Host, m.Port, m.Net, m.Path, m.Name),
                      std::tie("127.0.0.1", w.port, w.net, w.path, w.remark));
        } else {
            auto& l = std::get<urlparse::Vless>(*link);
            EXPECT_EQ(l.ID, v.vlessID);
            EXPECT_EQ(std::tie(l.Host, l.Port, l.Type, l.Path, l.Name),
                      std::tie("127.0.0.1", w.port, w.net, w.path, w.remark));
        }
        EXPECT_GE(it.TrafficUsage, 0);
        // A total of 0 passes with any usage, as the "VMess WS" item shows. Any other total must
        // lie above the usage, so no item arrives already used up.
        EXPECT_TRUE(it.TotalTraffic == 0 || it.TotalTraffic > it.TrafficUsage);
        // The first word is the number of days left, or the whole text says unlimited.
        std::string firstWord = it.ExpireDate.substr(0, it.ExpireDate.find(' '));
        // "7 days" gives the first word "7" and passes. The check for an empty word is needed
        // because all_of is true on an empty range, which would let an empty text through.
        EXPECT_TRUE(it.ExpireDate == "unlimited" || (!firstWord.empty() && std::all_of(firstWord.begin(), firstWord.end(), ::isdigit)))
            << it.ExpireDate;
    }
    EXPECT_EQ(byRemark["VLESS WS"].ExpireDate, "7 days");
    EXPECT_EQ(byRemark["VMess WS"].TotalTraffic, 0);

    // Each account has its own subscriptions and sees no other's.
    std::string bob = signup("bob", "x");
    auto bobs = client().GetInbounds(ctx, bob);
    ASSERT_TRUE(bobs);
    ASSERT_EQ(bobs->Data.Inbounds.size(), 3u);
    EXPECT_NE(bobs->Data.Inbounds[0].ID, items[0].ID);

    // Accounts and tokens survive a restart of the demo.
    start({});
    EXPECT_TRUE(client().Verify(ctx, t1));
    EXPECT_TRUE(client().Login(ctx, "alice", "correct horse"));
}

TEST_F(DemoTest, RefusesWrongCredentialsAndTakenNamesWith401) {
    auto ctx = utils::Context::background();
    std::string token = signup("carol", "secret-1");
    // Looks for the HTTP error inside the returned one. The 0 for an error without a status can't
    // equal 401, so a failed connection is not taken for a refusal.
    auto status = [](const utils::Error& e) {
        const api::HTTPError* h = e.find<api::HTTPError>();
        return h ? h->StatusCode : 0;
    };
    auto wrong = client().Login(ctx, "carol", "secret-2");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(status(wrong.error()), 401);
    // An unknown name gets the same status as a wrong password.
    auto unknown = client().Login(ctx, "nobody", "secret-1");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(status(unknown.error()), 401);
    // "Carol" collides with "carol", since names are compared without regard to case.
    auto taken = client().Signup(ctx, "Carol", "other");
    ASSERT_FALSE(taken);
    EXPECT_EQ(status(taken.error()), 401);
    // The taken name's password was not replaced.
    EXPECT_TRUE(client().Login(ctx, "carol", "secret-1"));

    // One extra character is enough to spoil a token. The loop below tries an empty one, one
    // without its first character and plain text, and checks the start of the error message.
    auto verify = client().Verify(ctx, token + "0");
    ASSERT_FALSE(verify);
    EXPECT_TRUE(verify.error().message().starts_with("verify failed: ")) << verify.error().message();
    for (std::string bad : {std::string(), token.substr(1), std::string("garbage")}) {
        auto list = client().GetInbounds(ctx, bad);
        ASSERT_FALSE(list);
        EXPECT_TRUE(list.error().message().starts_with("get inbounds failed: ")) << list.error().message();
    }
}

TEST_F(DemoTest, DatabaseHoldsNoClearTextPasswordOrToken) {
    const std::string password = "Pl41n-T3xt-Must-N0t-Appear";
    std::string token = signup("dave", password);
    ASSERT_TRUE(client().Login(utils::Context::background(), "dave", password));
    d.reset();  // closes the database, so everything is in the one file

    std::string bytes;
    // Matching on the start of the name also takes in side files that SQLite may keep next to the
    // database, such as a journal.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("demo")))
        if (e.path().filename().string().starts_with("accounts.db")) bytes += testutil::ReadFile(e.path().string());
    // Finding the user name and the Argon2id marker shows that the database was really read.
    // Without that, the two searches for absent text would also pass on an empty string.
    EXPECT_NE(bytes.find("dave"), std::string::npos);
    EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find(token), std::string::npos);
    namespace fs = std::filesystem;
    // The file must be readable and writable by its owner and by nobody else, mode 0600. The mask
    // leaves the special bits out of the comparison.
    EXPECT_EQ(fs::status(dir.file("demo/accounts.db")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DemoTest, MalformedAndOversizedBodiesGet4xxAndTheServerGoesOn) {
    auto http = raw(d->apiURL());
    // The password alone already fills kMaxBody, so the JSON around it takes the body over the
    // limit. The text is valid JSON, which leaves its size as the only ground for the 413.
    std::string huge = R"({"username":"eve","password":")" + std::string(demo::Demo::kMaxBody, 'x') + R"("})";
    // `body` is a std::string because one case holds a NUL byte, where a C string would end.
    struct Case {
        const char* path;
        std::string body;
        int status;
    } cases[] = {
        {"/api/v1/user/login", "not json", 400},
        {"/api/v1/user/login", R"({"username":"eve","password":)", 400},
        {"/api/v1/user/login", "[1,2]", 400},
        {"/api/v1/user/login", R"({"username":"eve"})", 400},
        {"/api/v1/user/signup", R"({"username":5,"password":"x"})", 400},
        {"/api/v1/user/signup", R"({"username":"","password":"x"})", 400},
        {"/api/v1/user/signup", R"({"username":"eve","password":""})", 400},
        {"/api/v1/user/signup", std::string(R"({"username":"e)") + '\0' + R"(","password":"x"})", 400},
        {"/api/v1/user/signup", huge, 413},
        {"/api/v1/user/verify", "{", 400},
        {"/api/v1/user/verify", R"({"token":null})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        auto r = http.Post(c.path, c.body, "application/json");
        // Each case must get an HTTP answer, the oversized one too. A connection cut without a
        // reply fails here, before any status is compared.
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(json::parse(r->body)["success"], false);
        }
    }
    // "eve" appears in several of the refused signups, so this success shows two things: the
    // server still answers, and none of those requests created the account.
    EXPECT_FALSE(signup("eve", "fine").empty());
}

TEST_F(DemoTest, InboundsAreGzippedWhenAsked) {
    std::string token = signup("frank", "pw");
    auto http = raw(d->apiURL());
    // httplib would otherwise unpack the answer itself, and the check for the two bytes that open
    // a gzip stream would see plain JSON.
    http.set_decompress(false);
    auto r = http.Get("/api/v1/inbounds", {{"Auth", token}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip");
    EXPECT_TRUE(r->body.starts_with("\x1f\x8b"));
}

TEST_F(DemoTest, SettingsFileAndMetricsWithRealProbes) {
    // The client's own settings reader takes the file, and its scrambled
    // credential opens the metrics endpoint.
    auto s = settings::LoadFrom(d->settingsPath());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->backendURL, d->apiURL());
    EXPECT_EQ(s->statusURL, d->statusURL());
    EXPECT_EQ(s->releaseAPI, d->releaseAPI());
    EXPECT_EQ(s->latencyURL, d->latencyURL());
    httplib::Client probe(d->apiURL());
    auto r204 = probe.Get("/generate_204");
    ASSERT_TRUE(r204);
    EXPECT_EQ(r204->status, 204);
    EXPECT_TRUE(r204->body.empty());
    // 60 Base64 characters are 15 groups of 4, or 45 bytes, less one for the single padding
    // character. That gives the 44 bytes the buffer below is sized for; a longer credential would
    // make the decoding fail.
    EXPECT_EQ(s->statusCredential.size(), 60u);
    std::string scrambled(44, '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(scrambled.data()), scrambled.size(),
                                s->statusCredential.data(), s->statusCredential.size(), nullptr, &len, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    ASSERT_EQ(len, 44u);
    std::string password = scrambled;
    // XOR undoes itself, so one pass with the same key gives the password back. The key repeats
    // every 7 bytes: byte 7 is combined with key byte 0 again, byte 8 with key byte 1.
    for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>(password[i] ^ s->statusKey[i % 7]);
    EXPECT_EQ(password, d->statusPassword());

    // Cuts the last path segment off the status URL, because the raw client takes a base address
    // and is given the path with each request.
    std::string base = d->statusURL().substr(0, d->statusURL().rfind('/'));
    auto http = raw(base);
    auto anon = http.Get("/metrics");
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);
    http.set_basic_auth("", "wrong");
    EXPECT_EQ(http.Get("/metrics")->status, 401);

    // Nothing listens on the proxy ports yet; then v2ray runs the written config.
    http.set_basic_auth("", password);
    auto before = http.Get("/metrics");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200);
    EXPECT_NE(before->body.find(R"(monitor_status{monitor_name="VLESS TCP",)"), std::string::npos) << before->body;
    EXPECT_NE(before->body.find(R"(monitor_status{monitor_name="Account API",)"), std::string::npos);

    // Turns the metrics text into a map for one metric. A line such as
    // monitor_status{monitor_name="VLESS TCP",...} 1 becomes "VLESS TCP" -> "1". The 15 is the
    // length of {monitor_name=" and the value is whatever follows the last space, as names contain
    // spaces themselves.
    auto lines = [](const std::string& body, const std::string& metric) {
        std::map<std::string, std::string> out;  // monitor name -> value
        std::istringstream in(body);
        for (std::string l; std::getline(in, l);) {
            if (!l.starts_with(metric + "{monitor_name=\"")) continue;
            auto nameStart = metric.size() + 15;
            out[l.substr(nameStart, l.find('"', nameStart) - nameStart)] = l.substr(l.rfind(' ') + 1);
        }
        return out;
    };
    auto down = lines(before->body, "monitor_status");
    // Comparing whole maps also catches a monitor too many or too few. The API is up because the
    // demo itself serves it.
    EXPECT_EQ(down, (std::map<std::string, std::string>{
                        {"Account API", "1"}, {"VLESS TCP", "0"}, {"VLESS WS", "0"}, {"VMess WS", "0"}}));

    utils::ProcessOptions po;
    po.program = "/usr/bin/v2ray";
    po.args = {"-config", d->v2rayConfigPath()};
    po.output = utils::Output::Discard;
    auto v2ray = utils::Process::start(po);
    ASSERT_TRUE(v2ray) << v2ray.error().message();
    // Ends v2ray on every way out of the test, including a failed ASSERT. It is declared after the
    // process it refers to, so it runs while that object still exists.
    struct Reap {
        utils::Process& p;
        ~Reap() {
            p.kill();
            p.wait();
        }
    } reap{**v2ray};
    // Metrics are fetched again only when all three ports accept connections; sooner, a probe
    // could still find one of them down.
    for (int port : {d->v2ray().vlessTcpPort, d->v2ray().vlessWsPort, d->v2ray().vmessWsPort})
        ASSERT_TRUE(testutil::WaitForPort(port, 10000)) << "v2ray did not take the written config";
    // The same endpoint must now report different values, so the states can't have been fixed when
    // the demo started.
    auto after = http.Get("/metrics");
    ASSERT_TRUE(after);
    for (const auto& [name, value] : lines(after->body, "monitor_status")) EXPECT_EQ(value, "1") << name;
    for (const auto& [name, value] : lines(after->body, "monitor_response_time")) EXPECT_GT(std::stod(value), 0) << name;
}

// The client's own updater against the feed: HTTPS through the demo's
// authority, the offered asset's digest and signature checked with the key the
// demo wrote into its settings, and the offer gone once the asset was fetched.
TEST_F(DemoTest, ReleaseFeedOffersASignedReleaseOverHTTPSUntilItIsTaken) {
    // Reads `d` at the time of the call, so it asks whichever demo is running by then. A failed
    // check and "nothing newer" both return nullopt, and only the EXPECT tells them apart. The
    // authority is named for this call alone, which the untrusted check below depends on.
    auto latest = [&] {
        testutil::ScopedEnv trust("SSL_CERT_FILE", d->authorityFile());
        auto r = updater::checkLatestAt(utils::Context::background(), d->releaseAPI(), "v1.1.0", "Tunvora/APP");
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : std::nullopt;
    };
    EXPECT_TRUE(d->releaseAPI().starts_with("https://127.0.0.1:"));
    EXPECT_FALSE(latest()) << "nothing newer unless asked";
    {
        auto untrusted = updater::checkLatestAt(utils::Context::background(), d->releaseAPI(), "v1.1.0", "Tunvora/APP");
        ASSERT_FALSE(untrusted) << "the demo's authority is trusted only where it is named";
    }

    using S = demo::Options::Signature;
    // Each case pairs a way of signing the asset with the exact error the updater must give.
    const struct {
        S signature;
        std::string error;  // empty: installed
    } cases[] = {
        {S::Good, ""},
        {S::OtherKey, "verify signature: tunvora-linux-amd64: not signed by the release key"},
        {S::Missing, "verify signature: the release publishes no tunvora-linux-amd64.sig"},
        {S::Truncated, "verify signature: tunvora-linux-amd64: not a Base64 Ed25519 signature"},
    };
    const std::string asset = "#!/bin/sh\necho v1.2.0\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        testutil::TempDir files;
        testutil::WriteFile(files.file("tunvora-linux-amd64"), asset, 0755);
        demo::Options o;
        o.offerRelease = "v1.2.0";
        o.releaseAsset = files.file("tunvora-linux-amd64");
        o.releaseSignature = c.signature;
        // Restarts the demo with the new offer, so the settings, feed URL and authority file have
        // to be read again from here on.
        start(o);
        auto s = settings::LoadFrom(d->settingsPath());
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(s->releasePublicKey, d->releasePublicKey());

        auto rel = latest();
        ASSERT_TRUE(rel);
        EXPECT_EQ(rel->TagName, "v1.2.0");
        // Only the Missing case leaves the signature's address out of the feed. The other two bad
        // signatures are offered normally and have to be caught after download.
        EXPECT_EQ(rel->Asset.SignatureURL.empty(), c.signature == S::Missing);

        // The download needs the authority as well, and `latest` has already dropped its own
        // setting.
        testutil::ScopedEnv trust("SSL_CERT_FILE", d->authorityFile());
        testutil::ScopedEnv tmp("TMPDIR", files.path());
        testutil::WriteFile(files.file("tunvora"), "#!/bin/sh\necho v1.1.0\n", 0755);
        std::string handedOver;
        // The hand-over is replaced by a function that records the contents of the new file and
        // reports success, so no program is really swapped or restarted. The key comes from the
        // settings file, as it would for a client.
        updater::Installer inst{.program = files.file("tunvora"),
                                .handOver = [&](const std::string&, const std::string& from) {
                                    handedOver = testutil::ReadFile(from);
                                    return utils::Status{};
                                },
                                .publicKey = s->releasePublicKey};
        auto st = updater::applyUpdate(utils::Context::background(), &*rel, inst, {});
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            EXPECT_EQ(handedOver, asset);
        } else {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), c.error);
            // Still empty, so a refused asset never got as far as the hand-over.
            EXPECT_EQ(handedOver, "");
        }
        // The offer ends in every case, including those where the signature was refused: fetching
        // the asset is what counts, not installing it.
        EXPECT_FALSE(latest()) << "offered until the asset was fetched";
    }
}

TEST(DemoProgram, PrintsWhereThingsAreAndStopsOnSignal) {
    testutil::TempDir dir;
    utils::ProcessOptions po;
    po.program = TUNVORA_DEMO_EXE;
    // One port is passed on the command line, picked free for this run; the folder keeps the
    // program's files apart from any other demo.
    po.args = {"--dir", dir.path(), "--vless-tcp-port", std::to_string(testutil::FreePort())};
    po.output = utils::Output::Merged;
    auto p = utils::Process::start(po);
    ASSERT_TRUE(p) << p.error().message();
    std::string out;
    char buf[4096];
    // Finding the settings line isn't enough, because a read may end in the middle of it. Waiting
    // for a final newline makes sure the line is complete. The loop also ends if the program
    // closes its output early, and the checks below then print what there was.
    while (out.find("TUNVORA_SETTINGS=") == std::string::npos || !out.ends_with("\n")) {
        long n = (*p)->readOutput(buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(out.find("settings file  " + dir.file("tunvora.ini")), std::string::npos) << out;
    EXPECT_NE(out.find("v2ray config   " + dir.file("v2ray.json")), std::string::npos) << out;
    // The settings file must be loadable as soon as its path has been printed, while the program
    // is still running.
    EXPECT_TRUE(settings::LoadFrom(dir.file("tunvora.ini")));
    ASSERT_TRUE((*p)->terminate());
    auto st = (*p)->wait();
    // Success means the program handled the signal and exited normally; being killed by it would
    // not count.
    EXPECT_TRUE(st.success()) << st.text() << "\n" << out;
}

}  // namespace
