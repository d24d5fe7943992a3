#include "app/options.h"

#include <gtest/gtest.h>

#include "app/logging.h"

TEST(Options, BooleanSyntax) {
    struct Case {
        std::vector<std::string> args;
        bool logs;
        std::optional<int> exit;
        bool autostart = false;
    } cases[] = {
        {{}, false, std::nullopt},
        {{"-logs"}, true, std::nullopt},
        {{"--logs"}, true, std::nullopt},
        {{"-logs=true"}, true, std::nullopt},
        {{"-logs=false"}, false, std::nullopt},
        {{"--logs=0"}, false, std::nullopt},
        {{"-logs", "rest", "-bogus"}, true, std::nullopt},  // options end at the first plain argument
        {{"--", "-bogus"}, false, std::nullopt},
        {{"-h"}, false, 0},
        {{"-help"}, false, 0},
        {{"--help"}, false, 0},
        {{"-bogus"}, false, 2},
        {{"-logs=maybe"}, false, 2},
        {{"---logs"}, false, 2},
        {{"-logs", "-x"}, true, 2},
        {{"-autostart"}, false, std::nullopt, true},
        {{"-autostart", "-logs=1"}, true, std::nullopt, true},
        {{"--autostart=false"}, false, std::nullopt, false},
        {{"-autostart=later"}, false, 2},
    };
    for (const auto& c : cases) {
        auto r = app::ParseCommandLine("tunvora", c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exitCode, c.exit) << label;
        if (!c.exit) {
            EXPECT_EQ(r.options.logs, c.logs) << label;
            EXPECT_EQ(r.options.autostart, c.autostart) << label;
        }
    }
}

TEST(Options, UsageAndErrors) {
    auto help = app::ParseCommandLine("tunvora", {"-h"});
    EXPECT_NE(help.stderrText.find("write logs next to the executable"), std::string::npos);
    auto bad = app::ParseCommandLine("tunvora", {"-bogus"});
    EXPECT_EQ(bad.stderrText.rfind("flag provided but not defined: -bogus\n", 0), 0u);
    EXPECT_NE(bad.stderrText.find("-logs"), std::string::npos);
}

TEST(Logging, FileNameFromStartTime) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 6;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    tm.tm_isdst = -1;
    EXPECT_EQ(app::LogFileName(std::mktime(&tm)), "Tunvora-20261206-090503.log");
}
