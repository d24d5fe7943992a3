// The real executable, started as a child process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "instancekey.h"
#include "single/instance.h"
#include "testutil.h"
#include "utils/process.h"

using namespace std::chrono_literals;

namespace {

std::string tunvoraPath() { return std::string(TUNVORA_BUILD_DIR) + "/src/tunvora"; }

}  // namespace

TEST(Program, HelpAndUnknownOption) {
    auto help = utils::RunCollect(tunvoraPath(), {"-h"});
    ASSERT_TRUE(help) << help.error().message();
    EXPECT_EQ(help->status.text(), "exit status 0");
    EXPECT_NE(help->output.find("write logs next to the executable"), std::string::npos);

    auto bogus = utils::RunCollect(tunvoraPath(), {"-bogus"});
    ASSERT_TRUE(bogus);
    EXPECT_EQ(bogus->status.text(), "exit status 2");
    EXPECT_NE(bogus->output.find("flag provided but not defined: -bogus"), std::string::npos);
}

// A second start signals the first and ends at once; the first keeps running.
// With -logs the log file lands beside the executable in the long line format.
// Both run with an instance key of their own (from a settings file), so a
// client running on this machine is neither signalled nor in the way.
TEST(Program, SecondInstanceSignalsTheFirst) {
    testutil::TempDir dir;
    std::filesystem::copy_file(tunvoraPath(), dir.file("tunvora"));
    testutil::ScopedEnv cache("XDG_CACHE_HOME", dir.file("cache"));
    const std::string key = testutil::FreeInstanceKey();
    testutil::WriteFile(dir.file("test.ini"), "[app]\ninstance_key = " + key + "\n");
    testutil::ScopedEnv settingsFile("TUNVORA_SETTINGS", dir.file("test.ini"));

    utils::ProcessOptions o;
    o.program = dir.file("tunvora");
    o.args = {"-logs"};
    o.output = utils::Output::Merged;
    o.env = {{"QT_QPA_PLATFORM", "offscreen"}};
    auto first = utils::Process::start(o);
    ASSERT_TRUE(first) << first.error().message();

    // Wait until the first instance listens (a connect that succeeds signals it: harmless).
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {  // a Qt program's start on a loaded machine: up to 20 s
        std::this_thread::sleep_for(20ms);
        up = !single::EnsureOrSignal(key);
    }
    ASSERT_TRUE(up) << "first instance never listened";

    auto t0 = std::chrono::steady_clock::now();
    auto second = utils::RunCollect(tunvoraPath(), {}, utils::Context::background().withTimeout(20s));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.text(), "exit status 0");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_FALSE((*first)->exitStatus()) << "first instance ended";

    // SIGTERM ends it the orderly way, as the tray's Quit does.
    (void)(*first)->terminate();
    (*first)->wait();
    ASSERT_TRUE((*first)->exitStatus());
    EXPECT_EQ((*first)->exitStatus()->text(), "exit status 0");

    std::string log;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        if (std::regex_match(name, std::regex(R"(Tunvora-\d{8}-\d{6}\.log)"))) {
            log = testutil::ReadFile(e.path().string());
            // It names every place visited: the user's alone.
            EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms(0600));
        }
    }
    ASSERT_FALSE(log.empty()) << "no log file beside the executable";
    const std::string line = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} [a-z_]+\.cpp:\d+: )";
    EXPECT_TRUE(std::regex_search(log, std::regex(line + "logs: writing to " + dir.path()))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(line + R"(\[startup\] running as admin)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(line + "clash extract failed: no embedded mihomo"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(line + R"(\[startup\] ending on signal 15)"))) << log;
}
