// The engine as a window's background tasks use it: state readable at any
// moment, attempts that end when asked, tools that cannot hold it, and Start
// and Stop from several threads at once.

#include <gtest/gtest.h>
#include <tuple>

#include <filesystem>
#include <future>

#include "engine_fixture.h"
#include "utils/strings.h"

using namespace std::chrono_literals;
using enginetest::EngineTest;
using enginetest::deadLink;
using enginetest::processesUnder;

namespace {

// Core documents left in the test's own temporary folder.
int sboxFiles() {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        n += e.path().filename().string().rfind("sbox-", 0) == 0;
    return n;
}

// The real system proxy switcher, with a desktop tool that never answers.
class HungProxyTool : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // It leaves a mark when called, so a test can tell the attempt hangs in it.
        testutil::WriteFile(dir.file("bin/gsettings"),
                            "#!/bin/sh\n: > '" + dir.file("gsettings-called") + "'\nexec sleep 120\n", 0755);
    }
    engine::Effects hungEffects(std::chrono::milliseconds deadline) {
        engine::Effects e = engine::Effects::Default();
        e.connectedToast = [this](const std::string& b) { rec.add("connected " + b); };
        e.disconnectedToast = [this](const std::string& b) { rec.add("disconnected " + b); };
        e.proxyDeadline = deadline;
        return e;
    }
    testutil::TempDir state;
    testutil::ScopedEnv stateEnv{"XDG_STATE_HOME", state.path()};
    testutil::ScopedEnv desktop{"XDG_CURRENT_DESKTOP", "GNOME"};
};

TEST_F(HungProxyTool, StateReadsAtOnceAndStartFailsAtTheDeadline) {
    engine::Manager m(hungEffects(800ms));
    int files = sboxFiles();
    auto t0 = std::chrono::steady_clock::now();
    auto start = std::async(std::launch::async, [&] {
        return m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, nullptr);
    });
    bool sawConnecting = false;
    auto slowest = 0ns;
    while (start.wait_for(5ms) != std::future_status::ready) {
        auto a = std::chrono::steady_clock::now();
        auto s = m.Snapshot();
        (void)m.StatsAddr();
        (void)m.Connected();
        slowest = std::max(slowest, std::chrono::steady_clock::now() - a);
        sawConnecting |= s.phase == engine::Phase::Connecting;
    }
    auto st = start.get();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(sawConnecting);
    // A read that waited on the attempt would sit out the hung tool's 800 ms;
    // the bound leaves room for a loaded machine's scheduling, nothing more.
    EXPECT_LT(slowest, 200ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(engine::KindOf(st.error()), engine::ErrorKind::SystemProxy) << st.error().message();
    EXPECT_NE(st.error().message().find("context deadline exceeded"), std::string::npos) << st.error().message();
    // Setting and the undo each get the deadline (1.6 s in all): far from the tool's two minutes.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(m.Snapshot().phase, engine::Phase::Disconnected);
    EXPECT_EQ(m.StatsAddr(), "");
    EXPECT_EQ(processesUnder(dir.file("bin/")), 0);
    EXPECT_EQ(sboxFiles(), files);
}

TEST_F(HungProxyTool, StopWhileConnectingEndsTheAttempt) {
    engine::Manager m(hungEffects(60s));
    int files = sboxFiles();
    std::atomic<int> calls{0};
    auto start = std::async(std::launch::async, [&] {
        return m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](auto) { ++calls; });
    });
    // The core runs (not just its version probe) and the attempt hangs in the desktop tool.
    const std::string running = dir.file("bin/sing-box") + std::string("\0run\0", 5);
    auto until = std::chrono::steady_clock::now() + 10s;
    while (processesUnder(running) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(processesUnder(running), 1);
    ASSERT_TRUE(enginetest::eventually([&] { return std::filesystem::exists(dir.file("gsettings-called")); }));
    auto t0 = std::chrono::steady_clock::now();
    m.Stop();
    auto st = start.get();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far from the attempt's 60 s deadline
    ASSERT_FALSE(st);
    EXPECT_EQ(engine::KindOf(st.error()), engine::ErrorKind::Canceled) << st.error().message();
    EXPECT_FALSE(m.Connected());
    EXPECT_EQ(processesUnder(dir.file("bin/")), 0);
    EXPECT_EQ(sboxFiles(), files);
    EXPECT_EQ(calls.load(), 0);  // it never connected
    EXPECT_EQ(rec.count("connected HTTP"), 0);
}

TEST_F(EngineTest, CallersContextEndsTheAttempt) {
    engine::Manager m(effects());
    auto ctx = utils::Context::background().withCancel();
    ctx.cancel();
    auto st = m.Start(ctx, deadLink(), 0, 0, engine::Mode::Proxy, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(engine::KindOf(st.error()), engine::ErrorKind::Canceled);
    EXPECT_EQ(processesUnder(dir.file("bin/")), 0);
    EXPECT_TRUE(rec.all().empty());
}

// Under ThreadSanitizer this is the race detector's workload.
TEST_F(EngineTest, StartAndStopFromTwoThreads) {
    engine::Manager m(effects());
    std::atomic<bool> done{false};
    std::atomic<int> started{0}, callbacks{0};
    std::thread starter([&] {
        while (!done) {
            if (m.Start(utils::Context::background(), deadLink(), 0, 0, engine::Mode::Proxy, [&](auto) { ++callbacks; }))
                ++started;
            (void)m.Snapshot();
        }
    });
    // Pauses from 5 to 160 ms: some Stops land mid-start and some on a run
    // that connected, however long a start takes on a loaded machine.
    std::thread stopper([&] {
        for (int i = 0; !done; ++i) {
            m.Stop();
            (void)m.StatsSecret();
            std::this_thread::sleep_for(5ms * (1 << (i % 6)));
        }
    });
    std::this_thread::sleep_for(3s);
    done = true;
    starter.join();
    stopper.join();
    m.Stop();
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(callbacks.load(), started.load());  // every run that connected was told it ended, once
    EXPECT_FALSE(m.Connected());
    EXPECT_EQ(processesUnder(dir.file("bin/")), 0);
}

}  // namespace

namespace {

TEST_F(EngineTest, RefusedElevationIsAClearErrorAndChangesNothing) {
    auto fx = effects();
    fx.needsElevation = [] { return true; };
    engine::Manager m(fx);
    int files = sboxFiles();
    // pkexec's own codes: 126 the prompt was dismissed (a cancel), 127 not authorised.
    for (auto [code, kind, said] : {std::tuple{126, engine::ErrorKind::Canceled, "Request dismissed"},
                                    std::tuple{127, engine::ErrorKind::Elevation, "Not authorized"}}) {
        testutil::WriteFile(dir.file("bin/pkexec"),
                            utils::sprintf("#!/bin/sh\necho 'Error executing command as another user: %s'\nexit %d\n",
                                           said, code),
                            0755);
        for (auto mode : {engine::Mode::Tun, engine::Mode::AppVPN}) {
            auto st = m.Start(utils::Context::background(), deadLink(), 0, 0, mode, nullptr);
            ASSERT_FALSE(st);
            EXPECT_EQ(engine::KindOf(st.error()), kind) << st.error().message();
            EXPECT_EQ(st.error().message(),
                      std::string("administrator rights are needed for this mode: Error executing command as another user: ") +
                          said);
            EXPECT_EQ(m.Snapshot().phase, engine::Phase::Disconnected);
        }
    }
    EXPECT_EQ(sboxFiles(), files);
    EXPECT_TRUE(rec.all().empty());
}

}  // namespace
