// The client's own TUN and per-application modes: the engine manager starts
// tunvora-core (as "sing-box" on PATH) inside the client namespace, a page
// comes through v2ray, and stopping leaves the namespace as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/killswitch.h"
#include "testuser.h"
#include "utils/process.h"
#include "tun_fixture.h"
#include "utils/strings.h"

namespace {

using namespace tuntest;

class TunEngine : public enginetest::EngineTest, public TunWorld {
protected:
    // Runs f on a thread inside the client namespace: the core the manager
    // starts from there lives in that namespace too.
    template <class F>
    void inClient(F f) {
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + topo.client.name()).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            f();
        });
        t.join();
    }
    bool waitForDevice() {
        for (int i = 0; i < 200; ++i) {
            if (topo.client.run({"ip", "-o", "addr", "show", "dev", "singbox_tun"}).output.find("172.18.0.1/30") !=
                std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

TEST_F(TunEngine, TunAndAppModesCarryAPageAndStopClean) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    std::string link = utils::sprintf("vless://%s@%s:%d?type=tcp&security=none#tun", kUuid, topo.serverIP.c_str(), kV2RayPort);
    std::string url = std::string("http://") + kWebName + ":8080/ip";
    std::string before = clientState();
    for (auto mode : {engine::Mode::Tun, engine::Mode::AppVPN}) {
        SCOPED_TRACE(engine::String(mode));
        engine::Manager m(effects());
        sbox::DnsResolvers r;
        r.Global = r.Global2 = r.InCountry1 = r.InCountry2 = topo.serverIP;
        m.SetTunResolvers(r);
        m.SetTunIncludeApps({" curl ", "/opt/nothing/here"});
        utils::Status st;
        inClient([&] { st = m.Start(utils::Context::background(), link, 0, 0, mode, nullptr); });
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_TRUE(waitForDevice()) << log();

        EXPECT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << log();
        auto other = topo.client.run({"wget", "-qO-", "--no-proxy", "-T", "15", url});
        // Per-application mode leaves unlisted programs on the direct path.
        EXPECT_EQ(other.output, "client " + (mode == engine::Mode::Tun ? topo.serverIP : topo.clientIP) + "\n") << log();

        m.Stop();  // kills the core: its helper takes the rules away
        EXPECT_EQ(settledState(before), before) << log();
    }
    EXPECT_EQ(rec.count("connected TUN mode active"), 1);
    EXPECT_EQ(rec.count("connected App VPN mode active"), 1);
    EXPECT_EQ(rec.count("disconnected Stopped"), 2);
}

// With the kill switch, an orderly stop takes the block and the note away
// with everything else.
TEST_F(TunEngine, KillSwitchGoesWithAStop) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    testutil::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
    std::string link = utils::sprintf("vless://%s@%s:%d?type=tcp&security=none#tun", kUuid, topo.serverIP.c_str(), kV2RayPort);
    std::string before = clientState();
    engine::Manager m(effects());
    sbox::DnsResolvers r;
    r.Global = r.Global2 = r.InCountry1 = r.InCountry2 = topo.serverIP;
    m.SetTunResolvers(r);
    m.SetTunKillSwitch(true);
    utils::Status st;
    inClient([&] { st = m.Start(utils::Context::background(), link, 0, 0, engine::Mode::Tun, nullptr); });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(waitForDevice()) << log();
    EXPECT_EQ(curl(std::string("http://") + kWebName + ":8080/ip").output, "client " + topo.serverIP + "\n") << log();
    auto listed = topo.client.run({nft(), "list", "table", "inet", "tunvora_kill_switch"});
    EXPECT_EQ(listed.code, 0) << listed.output << log();
    EXPECT_TRUE(engine::BlockLeftBehind());
    m.Stop();
    EXPECT_EQ(settledState(before), before) << log();
    EXPECT_FALSE(engine::BlockLeftBehind());
}

// The client reduced to its engine, started in the client namespace and
// killed outright once connected.
class KilledClient : public TunEngine {
protected:
    std::unique_ptr<utils::Process> startProbe(const std::vector<std::string>& prefix, const std::string& link) {
        std::vector<std::string> argv = prefix;
        argv.push_back(ENGINE_CLIENT_PROBE);
        argv.push_back(link);
        argv.push_back("tun");
        auto full = topo.client.exec(argv);
        utils::ProcessOptions o;
        o.program = full.front();
        o.args.assign(full.begin() + 1, full.end());
        o.output = utils::Output::Separate;
        auto p = utils::Process::start(o);
        if (!p) throw std::runtime_error(p.error().message());
        return std::move(*p);
    }
    static std::string firstLine(utils::Process& p) {
        std::string line;
        char c;
        while (p.readOutput(&c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Kills the client and returns how long the namespace took to be as before.
    std::chrono::milliseconds killAndSettle(utils::Process& p, const std::string& before) {
        EXPECT_TRUE(p.kill());
        p.wait();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(settledState(before), before) << log();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }
    std::string link() const {
        return utils::sprintf("vless://%s@%s:%d?type=tcp&security=none#tun", kUuid, topo.serverIP.c_str(), kV2RayPort);
    }
};

TEST_F(KilledClient, CoreEndsAndTakesItsRoutesAway) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    std::string before = clientState();
    auto probe = startProbe({}, link());
    std::string line = firstLine(*probe);
    ASSERT_EQ(line.rfind("connected", 0), 0u) << line;
    ASSERT_TRUE(waitForDevice());
    auto took = killAndSettle(*probe, before);
    // Each look at the namespace runs several `ip` commands, slow on a loaded
    // machine; settled_ms records the time, the bound only stops a wait that never ends.
    EXPECT_LT(took, std::chrono::seconds(5));
    RecordProperty("settled_ms", static_cast<int>(took.count()));
}

// With the kill switch, a killed client leaves the block: nothing gets out
// directly until Unblock, which puts the namespace back as it was.
TEST_F(KilledClient, WithTheKillSwitchTheBlockStaysUntilUnblock) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    testutil::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
    testutil::ScopedEnv on("PROBE_KILL_SWITCH", "1");
    std::string before = clientState();
    auto probe = startProbe({}, link());
    std::string line = firstLine(*probe);
    ASSERT_EQ(line.rfind("connected", 0), 0u) << line;
    ASSERT_TRUE(waitForDevice());
    EXPECT_TRUE(probe->kill());
    probe->wait();
    // The device and the rules go; the block holds.
    for (int i = 0; i < 100 && topo.client.run({"ip", "-o", "link", "show"}).output.find("singbox_tun") != std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(topo.client.run({nft(), "list", "table", "inet", "tunvora_kill_switch"}).code, 0);
    EXPECT_TRUE(engine::BlockLeftBehind());
    auto page = topo.client.run({"curl", "-sS", "--max-time", "2", "--noproxy", "*", "http://" + topo.serverIP + ":8080/ip"}, 10);
    EXPECT_NE(page.code, 0) << page.output;

    utils::Status lifted;
    inClient([&] { lifted = engine::Unblock(utils::Context::background(), false); });
    ASSERT_TRUE(lifted) << lifted.error().message();
    EXPECT_FALSE(engine::BlockLeftBehind());
    EXPECT_EQ(settledState(before), before);
    EXPECT_EQ(curl("http://" + topo.serverIP + ":8080/ip").output, "client " + topo.clientIP + "\n");
}

// As the signed-in user: only the core is elevated, through pkexec with the
// core's absolute path; the client's death still ends it.
TEST_F(KilledClient, AsAUserOnlyTheCoreIsElevated) {
    testutil::TestUser user;
    testutil::Traversable buildTree{TUNVORA_BUILD_DIR};
    // The user must reach the private folder (made under the fixture's own temporary folder).
    for (const auto& d : {dir.path(), dir.file("tmp")}) ::chmod(d.c_str(), 0711);
    testutil::TempDir priv;
    ::chmod(priv.path().c_str(), 0755);
    std::filesystem::create_directories(priv.file("bin"));
    std::filesystem::create_directories(priv.file("home"));
    std::filesystem::copy_file(FAKE_PKEXEC, priv.file("bin/pkexec"));
    ASSERT_EQ(::chown(priv.file("bin/pkexec").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(priv.file("bin/pkexec").c_str(), 04755), 0);
    ASSERT_EQ(::chown(priv.file("home").c_str(), user.uid, user.gid), 0);
    testutil::WriteFile(priv.file("pkexec.log"), "", 0666);
    // Names resolve through the proxy to the server namespace's resolver.
    testutil::WriteFile(priv.file("tunvora.ini"), utils::sprintf("[dns]\nglobal = %s\nglobal2 = %s\nin_country1 = %s\n"
                                                                 "in_country2 = %s\n", topo.serverIP.c_str(),
                                                                 topo.serverIP.c_str(), topo.serverIP.c_str(),
                                                                 topo.serverIP.c_str()));

    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    std::string before = clientState();
    std::string home = priv.file("home");
    std::vector<std::string> asUser = user.as({"PATH=" + priv.file("bin") + ":/usr/bin:/bin", "HOME=" + home,
                                               "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
                                               "FAKE_PKEXEC_LOG=" + priv.file("pkexec.log"),
                                               "TUNVORA_SETTINGS=" + priv.file("tunvora.ini")},
                                              {});
    {
        // Refused: a clear error, and nothing of the tunnel is left.
        auto refused = asUser;
        refused.push_back("FAKE_PKEXEC_EXIT=126");
        auto probe = startProbe(refused, link());
        EXPECT_EQ(firstLine(*probe), "error administrator rights are needed for this mode");
        probe->wait();
        EXPECT_EQ(clientState(), before);
    }
    auto probe = startProbe(asUser, link());
    std::string line = firstLine(*probe);
    ASSERT_EQ(line.rfind("connected", 0), 0u) << line << testutil::ReadFile(priv.file("pkexec.log"));
    std::string calls = testutil::ReadFile(priv.file("pkexec.log"));
    std::string last = calls.substr(calls.rfind("--\n", calls.size() - 4) == std::string::npos ? 0 : calls.rfind("--\n", calls.size() - 4) + 3);
    EXPECT_EQ(last.substr(0, last.find('\n')), std::string(TUNVORA_CORE_EXE)) << calls;
    EXPECT_NE(last.find("--stdin-lifeline\n"), std::string::npos) << calls;
    ASSERT_TRUE(waitForDevice());
    EXPECT_EQ(curl(std::string("http://") + kWebName + ":8080/ip").output, "client " + topo.serverIP + "\n");
    auto took = killAndSettle(*probe, before);
    EXPECT_LT(took, std::chrono::seconds(5));
    RecordProperty("settled_ms", static_cast<int>(took.count()));
}

}  // namespace
