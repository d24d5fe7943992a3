#include "utils/winargs.h"

#include <gtest/gtest.h>

TEST(WinArgs, QuotingTable) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {" ", "\" \""},
        {"\t", "\"\t\""},
        {"plain", "plain"},
        {"-logs", "-logs"},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"\"", "\"\\\"\""},
        {"C:\\path\\", "C:\\path\\"},                          // no blank: untouched
        {"C:\\my path\\", "\"C:\\my path\\\\\""},              // trailing backslashes doubled before the quote
        {"a\\\"b c", "\"a\\\\\\\"b c\""},                     // backslash before a quote: doubled plus escape
        {"a\\\\b c", "\"a\\\\b c\""},                          // backslashes not before a quote stay
    };
    for (const auto& c : cases) EXPECT_EQ(utils::QuoteWindowsArg(c.in), c.out) << "input: [" << c.in << "]";
}

TEST(WinArgs, JoinUsesSingleBlanks) {
    EXPECT_EQ(utils::JoinWindowsArgs({}), "");
    EXPECT_EQ(utils::JoinWindowsArgs({"-logs", "", "x y"}), "-logs \"\" \"x y\"");
}
