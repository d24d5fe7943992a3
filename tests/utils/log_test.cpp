#include "utils/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "testutil.h"

TEST(Log, LineFormats) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 4;
    tm.tm_hour = 5;
    tm.tm_min = 6;
    tm.tm_sec = 7;
    tm.tm_isdst = -1;
    long long us = static_cast<long long>(std::mktime(&tm)) * 1000000 + 42;
    EXPECT_EQ(utils::log::formatLine(utils::log::Flags::FileLine, "/src/engine/manager.cpp", 120, "hello", us),
              "2026/03/04 05:06:07.000042 manager.cpp:120: hello\n");
    EXPECT_EQ(utils::log::formatLine(utils::log::Flags::Standard, "/x/y.cpp", 1, "hello\n", us),
              "2026/03/04 05:06:07 hello\n");
}

TEST(Log, FileDestinationReplacesStandardError) {
    testutil::TempDir dir;
    std::FILE* fp = std::fopen(dir.file("log").c_str(), "a");
    utils::log::setFile(fp);
    TLOGF("value=%d", 7);
    utils::log::setFile(nullptr);
    std::fclose(fp);
    std::string text = testutil::ReadFile(dir.file("log"));
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} log_test\.cpp:\d+: value=7\n)")))
        << text;
}
