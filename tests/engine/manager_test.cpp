/*
 * Drives engine::Manager through starts, stops and failures, and checks both what it reports and
 * what it leaves behind. Most tests build a Manager on the fixture's recording effects, start it
 * with a link whose server nobody runs, and compare its state with the recorded events, the log
 * and the temp folder. The helpers reach a run from outside: the stats port leads to the core's
 * document, and the document's path to the process. Addresses and paths must be taken before Stop,
 * which clears them. Events from other threads are polled for, and fixed sleeps give an unwanted
 * extra one time to appear.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/ports.h"
#include "engine_fixture.h"
#include "utils/process.h"
#include "utils/strings.h"

using namespace std::chrono_literals;
using enginetest::EngineTest;
using enginetest::deadLink;
using enginetest::eventually;

namespace {

// The pid of the process whose command line names the file.
int pidRunning(const std::string& cfgPath) {
    // Folders in /proc named with digits alone are processes; the rest are skipped. The path must
    // not be empty, because an empty string is found in every command line.
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = testutil::ReadFile(e.path().string() + "/cmdline");
        if (cmd.find(cfgPath) != std::string::npos && cmd.find("run") != std::string::npos) return std::stoi(name);
    }
    // Never a valid pid, so a caller can poll until the result is above zero.
    return -1;
}

// Finds a run's document by its content, since the file name does not tell which run it belongs
// to: the first "sbox-" file that mentions the stats address. The fixture points TMPDIR at a
// private folder, so documents of other tests are not seen. Empty when none matches.
std::string configPathOf(int statsPort) {
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
        std::string n = e.path().filename().string();
        if (n.rfind("sbox-", 0) == 0 && testutil::ReadFile(e.path().string()).find(utils::sprintf("127.0.0.1:%d", statsPort)) != std::string::npos)
            return e.path().string();
    }
    return {};
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

}  // namespace

TEST_F(EngineTest, SecondStartFailsAndLeavesTheFirstRun) {
    engine::Manager m(effects());
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr));
    std::string addr = m.StatsAddr(), secret = m.StatsSecret();
    EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{32}")));
    // The refusal must not touch the first run: address and secret stay the same, and both
    // listeners are still held afterwards.
    auto again = m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "already connected");
    EXPECT_EQ(engine::KindOf(again.error()), engine::ErrorKind::AlreadyConnected);
    EXPECT_EQ(m.StatsAddr(), addr);
    EXPECT_EQ(m.StatsSecret(), secret);
    EXPECT_TRUE(eventually([&] { return !engine::portFree(m.HTTPPort()) && !engine::portFree(m.SOCKSPort()); }));
    m.Stop();
}

TEST_F(EngineTest, PortsFromTheSystemAndStopFreesThem) {
    engine::Manager m(effects());
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr));
    int http = m.HTTPPort(), socks = m.SOCKSPort(), stats = portOf(m.StatsAddr());
    EXPECT_NE(http, 0);
    EXPECT_NE(socks, 0);
    EXPECT_NE(http, socks);
    // Looked up while the run is on, because Stop deletes the document and the path is needed to
    // check that.
    std::string cfg = configPathOf(stats);
    ASSERT_FALSE(cfg.empty());
    // Waits until all three ports are really held; otherwise finding them free after Stop would
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return !engine::portFree(http) && !engine::portFree(socks) && !engine::portFree(stats); }));
    m.Stop();
    EXPECT_TRUE(engine::portFree(http));
    EXPECT_TRUE(engine::portFree(socks));
    EXPECT_TRUE(engine::portFree(stats));
    EXPECT_FALSE(std::filesystem::exists(cfg));
    EXPECT_EQ(m.StatsAddr(), "");
    EXPECT_EQ(m.StatsSecret(), "");
    EXPECT_NE(stats, http);
    EXPECT_NE(stats, socks);
    // Toasts are shown in order on the manager's own thread.
    ASSERT_TRUE(eventually([&] { return rec.count("disconnected Stopped") == 1; }));
    auto ev = rec.all();
    std::vector<std::string> proxy, toasts;
    // Toasts come from another thread, so their place among the proxy events is not fixed. The two
    // kinds are split and only the order within each is compared.
    for (auto& e : ev) (e.rfind("proxy", 0) == 0 ? proxy : toasts).push_back(e);
    EXPECT_EQ(proxy, (std::vector<std::string>{utils::sprintf("proxy-on 127.0.0.1:%d", http), "proxy-off"}));
    EXPECT_EQ(toasts, (std::vector<std::string>{utils::sprintf("connected HTTP 127.0.0.1:%d | SOCKS 127.0.0.1:%d", http, socks),
                                                "disconnected Stopped"}));
    m.Stop();  // nothing to stop: no second reset or toast
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.all().size(), ev.size());
}

TEST_F(EngineTest, TakenPreferredHTTPPortIsReplacedForThisRun) {
    // Hold the preferred port with a listener of our own.
    int taken = testutil::FreePort();
    // Another process holds the port. It prints "up" only after listen(), so the read below
    // returns once the port is taken, and its 60 s sleep ends it even if the test stops early.
    auto holder = utils::Process::start({"/usr/bin/python3", {"-c", utils::sprintf(
        "import socket,time\ns=socket.socket()\ns.bind(('127.0.0.1',%d))\ns.listen()\nprint('up',flush=True)\ntime.sleep(60)", taken)}});
    ASSERT_TRUE(holder);
    char b[8];
    ASSERT_GT((*holder)->readOutput(b, sizeof b), 0);
    int socksPref = testutil::FreePort();

    engine::Manager m(effects());
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), taken, socksPref, engine::Mode::Proxy, nullptr));
    EXPECT_NE(m.HTTPPort(), taken);
    EXPECT_EQ(m.SOCKSPort(), socksPref);
    // Two events are expected, the proxy setting and the toast, and the toast may arrive after
    // Start has returned.
    ASSERT_TRUE(eventually([&] { return rec.all().size() >= 2; }));
    EXPECT_EQ(rec.count(utils::sprintf("connected HTTP 127.0.0.1:%d | SOCKS 127.0.0.1:%d", m.HTTPPort(), socksPref)), 1);
    m.Stop();
    (void)(*holder)->kill();
    (*holder)->wait();
}

TEST_F(EngineTest, BadLinkLeavesTheManagerDisconnected) {
    engine::Manager m(effects());
    struct Case {
        std::string link, err;
    } cases[] = {
        {"http://example.com", "parse link: unsupported scheme: http"},
        {"vless://@host:443", "parse link: VLESS id (uuid) missing before @"},
        {"vmess://!!!", "parse link: vmess base64: invalid base64"},
    };
    // One manager takes all the cases, so each failed start must also leave it fit for the next
    // one.
    for (const auto& c : cases) {
        auto st = m.Start(utils::Context::background(), c.link, 0, 0, engine::Mode::Proxy, nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), c.err);
        EXPECT_EQ(engine::KindOf(st.error()), engine::ErrorKind::Link);
        EXPECT_EQ(m.StatsAddr(), "");
        EXPECT_EQ(m.StatsSecret(), "");
        EXPECT_FALSE(m.Connected());
    }
    // The link is parsed before any effect is called, so a bad one changes no proxy setting and
    // shows no toast.
    EXPECT_TRUE(rec.all().empty());
}

TEST_F(EngineTest, CoreKilledFromOutsideIsReportedOnce) {
    engine::Manager m(effects());
    std::atomic<int> calls{0};
    std::optional<utils::Error> got;
    // The callback runs on a thread of the manager, so got is written and read under this lock.
    std::mutex gm;
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](std::optional<utils::Error> err) {
        std::lock_guard lk(gm);
        got = err;
        ++calls;
    }));
    std::string cfg = configPathOf(portOf(m.StatsAddr()));
    int pid = -1;
    // Each poll stores its result in pid, which therefore holds the core's pid once the wait
    // succeeds.
    ASSERT_TRUE(eventually([&] { return (pid = pidRunning(cfg)) > 0; }));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 5s));
    std::this_thread::sleep_for(700ms);  // more than two monitor periods: still one call
    EXPECT_EQ(calls.load(), 1);
    {
        std::lock_guard lk(gm);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->message(), "signal: killed");
    }
    EXPECT_FALSE(m.Connected());
    // The manager resets the proxy by itself when the core dies; nobody has called Stop here.
    EXPECT_EQ(rec.count("proxy-off"), 1);
    ASSERT_TRUE(eventually([&] { return rec.count("disconnected Stopped") == 1; }));
    std::string text = log();
    std::regex exited(R"(\[sing-box exited\] err=signal: killed)");
    // Counts the matches in the whole log: the exit must be logged exactly once, like the
    // callback.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), exited), std::sregex_iterator()), 1) << text;
    EXPECT_FALSE(std::filesystem::exists(cfg));
}

TEST_F(EngineTest, ACoreThatEndsBeforeItAnswersIsAFailedStartWithItsReason) {
    // Never "connected" for a core that is gone: the start fails with the core's last line.
    testutil::WriteFile(dir.file("bin/sing-box.tmp"),
                        "#!/bin/sh\necho starting\necho 'FATAL inbounds[0]: host name too long'\n\nexit 0\n", 0755);
    // bin/sing-box is a symlink to the real core. Removing it deletes the link and not its target,
    // and the rename then puts the script in its place; writing through the link would hit the
    // real program.
    std::filesystem::remove(dir.file("bin/sing-box"));
    std::filesystem::rename(dir.file("bin/sing-box.tmp"), dir.file("bin/sing-box"));
    engine::Manager m(effects());
    auto st = m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr);
    ASSERT_FALSE(st);
    const auto* why = st.error().find<engine::StartError>();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->kind, engine::ErrorKind::CoreStart);
    // The script prints "starting", the FATAL line and a blank line, then exits with 0. The reason
    // is thus the last line with text in it, and a status of 0 does not make the start a success.
    EXPECT_EQ(why->reason, "FATAL inbounds[0]: host name too long");
    EXPECT_FALSE(m.Connected());
    EXPECT_EQ(rec.count("proxy-on"), 0);
    std::this_thread::sleep_for(100ms);
    // Looks only at the start of each event, so a "disconnected" one would not count as a match.
    for (const auto& e : rec.all()) EXPECT_EQ(e.rfind("connected", 0), std::string::npos) << e;
}

TEST_F(EngineTest, CleanExitAfterTheStartIsReportedToo) {
    // A core that answered, then ends on its own with status 0.
    testutil::WriteFile(dir.file("bin/sing-box.tmp"),
                        "#!/bin/sh\necho starting\ntimeout -s TERM 4 '" + std::string(TUNVORA_CORE_EXE) +
                            "' \"$@\" >/dev/null 2>&1\nexit 0\n", 0755);
    // The script runs the real core under a 4 s timeout, long enough for Start to see it answer,
    // and then exits with 0. The core's output is thrown away, so "starting" is what the log
    // shows.
    std::filesystem::remove(dir.file("bin/sing-box"));
    std::filesystem::rename(dir.file("bin/sing-box.tmp"), dir.file("bin/sing-box"));
    engine::Manager m(effects());
    std::atomic<int> calls{0};
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](std::optional<utils::Error>) { ++calls; }));
    // The wait covers the 4 s the core is left running plus a wide margin for a slow machine.
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }, 20s));
    EXPECT_FALSE(m.Connected());
    EXPECT_NE(log().find("[sing-box exited] err=exit status 0"), std::string::npos) << log();
    EXPECT_NE(log().find("[sing-box output]\nstarting"), std::string::npos) << log();
}

TEST_F(EngineTest, StopThenQuickStartKeepsTheNewRun) {
    engine::Manager m(effects());
    std::atomic<int> firstCalls{0}, secondCalls{0};
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](auto) { ++firstCalls; }));
    m.Stop();
    // The stopped run is told before Stop returns, so it can never reach a newer run.
    EXPECT_EQ(firstCalls.load(), 1);
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](auto) { ++secondCalls; }));
    std::string addr = m.StatsAddr();
    std::this_thread::sleep_for(1s);  // several monitor periods of the old run
    EXPECT_TRUE(m.Connected());
    EXPECT_EQ(m.StatsAddr(), addr);
    EXPECT_EQ(secondCalls.load(), 0);
    EXPECT_EQ(firstCalls.load(), 1);
    // Stop reports to the second run's callback before it returns, so the counts are compared
    // without waiting, and the first run's count must not move.
    m.Stop();
    EXPECT_EQ(secondCalls.load(), 1);
    EXPECT_EQ(firstCalls.load(), 1);
}

// A build without the TUN driver (Windows without wintun.dll) turns both TUN
// modes away before it writes or starts anything; proxy mode goes on as ever.
TEST_F(EngineTest, TunModesWithoutTheDriverStartNothing) {
    // Gives the kill switch note a folder of the test's own, so that its absence can be checked
    // below.
    testutil::ScopedEnv state("XDG_STATE_HOME", dir.file("state"));
    auto fx = effects();
    fx.tunDriverAvailable = [] { return false; };
    engine::Manager m(fx);
    m.SetTunKillSwitch(true);  // whose note would otherwise be written first
    for (auto mode : {engine::Mode::Tun, engine::Mode::AppVPN}) {
        auto st = m.Start(utils::Context::background(), deadLink(), 0, 0, mode, nullptr);
        ASSERT_FALSE(st) << engine::String(mode);
        EXPECT_EQ(engine::KindOf(st.error()), engine::ErrorKind::TunDriver);
        EXPECT_EQ(st.error().message(), "TUN needs wintun.dll, which this build does not carry");
        EXPECT_EQ(m.Snapshot().phase, engine::Phase::Disconnected);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << "no core document";
    EXPECT_FALSE(std::filesystem::exists(dir.file("state"))) << "no kill switch note";
    EXPECT_TRUE(rec.all().empty());
    // The same manager, with the kill switch still set, must start in proxy mode after two
    // refusals.
    ASSERT_TRUE(m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr));
    EXPECT_TRUE(m.Connected());
    m.Stop();
}

TEST_F(EngineTest, ModeTexts) {
    EXPECT_EQ(engine::String(engine::Mode::Proxy), "proxy");
    EXPECT_EQ(engine::String(engine::Mode::Tun), "tun");
    EXPECT_EQ(engine::String(engine::Mode::AppVPN), "app_vpn");
    // A value outside the named modes falls back to "proxy".
    EXPECT_EQ(engine::String(static_cast<engine::Mode>(7)), "proxy");
}
