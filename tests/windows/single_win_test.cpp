// The single-instance port over Winsock, and the configuration writer's
// temporary file, on Windows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "sbox/tempfile.h"
#include "single/instance.h"
#include "single/quit.h"
#include "utils/files.h"
#include "utils/ports.h"
#include "wintest.h"

using namespace std::chrono_literals;

TEST(WinSingle, SecondStartSignalsTheFirst) {
    // A key of its own, so a real Tunvora's port is never touched.
    const std::string key = "tunvora-wintest-" + std::to_string(std::random_device{}());
    EXPECT_TRUE(single::EnsureOrSignal(key));

    std::atomic<int> shown{0};
    single::Listener first = single::StartListener(key, [&] { ++shown; });
    ASSERT_TRUE(first.listening());
    // The port is held exclusively: a second listener does not get it.
    EXPECT_FALSE(single::StartListener(key, {}).listening());

    EXPECT_FALSE(single::EnsureOrSignal(key));
    for (auto end = std::chrono::steady_clock::now() + 10s; shown == 0 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(shown, 1);
}

TEST(WinTempFile, NewFileEachTimeWithTheData) {
    wintest::TempDir dir;
    auto a = sbox::createTempFile(dir.path(), "sbox-", ".json", "{\"a\":1}");
    auto b = sbox::createTempFile(dir.path(), "sbox-", ".json", "");
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(wintest::readFile(*a), "{\"a\":1}");
    EXPECT_EQ(wintest::readFile(*b), "");
    auto name = utils::Utf8FromPath(utils::PathFromUtf8(*a).filename());
    EXPECT_TRUE(name.starts_with("sbox-") && name.ends_with(".json")) << name;

    auto missing = sbox::createTempFile(dir.file("no-such-folder"), "sbox-", ".json", "x");
    EXPECT_FALSE(missing.has_value());
}

TEST(WinPorts, FreePortIsFree) {
    auto port = utils::PickFreePort();
    ASSERT_TRUE(port.has_value()) << port.error().message();
    EXPECT_GT(*port, 0);
    EXPECT_TRUE(utils::PortFree(*port));
}

// The setup program's request to end: heard while the watch lasts, and by
// nobody once it is gone.
TEST(WinQuitRequest, TheSetupProgramsRequestReachesTheProgram) {
    std::atomic<int> heard{0};
    {
        auto watch = single::WatchQuitRequest([&] { ++heard; });
        ASSERT_TRUE(watch) << watch.error().message();
        EXPECT_TRUE(single::RequestQuit());
        for (int i = 0; i < 500 && heard == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(heard, 1);
    }
    EXPECT_FALSE(single::RequestQuit()) << "no program waits any more";
    EXPECT_EQ(heard, 1);
}
