// The small text rules every package shares.
#include <gtest/gtest.h>

#include "utils/json.h"
#include "utils/strings.h"
#include "utils/unicode.h"

using namespace std::string_literals;

TEST(EqualFold, AsciiCaseOnly) {
    EXPECT_TRUE(utils::equalFold("Content-Type", "content-TYPE"));
    EXPECT_TRUE(utils::equalFold("", ""));
    EXPECT_FALSE(utils::equalFold("Accept", "Accept-Encoding"));
    EXPECT_FALSE(utils::equalFold("a", "b"));
    // Bytes beyond ASCII compare as they are: "É" (C3 89) and "é" (C3 A9) differ.
    EXPECT_FALSE(utils::equalFold("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(utils::equalFold("\xC3\x89", "\xC3\x89"));
}

TEST(Base64Encode, Rfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF\0"s, "+/8A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utils::base64Encode(in), out) << in;
}

TEST(Utf8SeqLen, Table) {
    struct Case {
        std::string bytes;
        size_t len;
        char32_t cp;
    } cases[] = {
        {"a", 0, 0},                          // ASCII is not a multi-byte sequence
        {"\xC3\xA9", 2, 0xE9},                // é
        {"\xE2\x80\xA8", 3, 0x2028},          // line separator
        {"\xF0\x9F\x87\xA9", 4, 0x1F1E9},     // regional indicator D
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},    // the last code point
        {"\xC0\xAF", 0, 0},                   // overlong '/'
        {"\xE0\x80\xAF", 0, 0},               // overlong, three bytes
        {"\xED\xA0\x80", 0, 0},               // surrogate D800
        {"\xF4\x90\x80\x80", 0, 0},           // above U+10FFFF
        {"\xE2\x80", 0, 0},                   // cut short
        {"\x80", 0, 0},                       // stray continuation byte
        {"\xC3\x28", 0, 0},                   // continuation missing
    };
    for (const auto& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(utils::utf8SeqLen(c.bytes, 0, &cp), c.len) << testing::PrintToString(c.bytes);
        EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utils::utf8SeqLen("x\xC3\xA9", 1), 2u);
}

// Messages and log lines quote outside text: no raw control byte gets through.
TEST(Quote, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x00\x1b[31m\x7f", 7), R"("\x00\x1b[31m\x7f")"},
        {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},  // well-formed UTF-8 stays
        {"\xC3\x28 \xFF", R"("\xc3( \xff")"},                       // ill-formed bytes are escaped
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utils::quote(in), want) << testing::PrintToString(in);

    // A long input: its start, never a character cut in two, and its length.
    EXPECT_EQ(utils::quote(std::string(10 << 20, 'x')), "\"" + std::string(200, 'x') + "...\" (10485760 bytes)");
    EXPECT_EQ(utils::quote("ab\xC3\xA9" "cd", 3), "\"ab...\" (6 bytes)");
    EXPECT_EQ(utils::quote("abcd", 4), "\"abcd\"");
}

TEST(ParseJson, WholeTextOnly) {
    auto ok = utils::ParseJson(R"({"b":1,"a":[true,null]})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->dump(), R"({"b":1,"a":[true,null]})");  // key order kept

    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        // The library would stop at the NUL and accept these.
        {"{}\0 x"s, "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing "
                    "value - invalid literal; last read: '<U+0000>'; expected end of input"},
        {"{\n\"a\": 1}\n\0"s, "[json.exception.parse_error.101] parse error at line 3, column 1: syntax error while "
                              "parsing value - invalid literal; last read: '<U+0000>'; expected end of input"},
        // Inside a string the library refuses it itself.
        {"\"a\0\""s, "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing "
                     "value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: "
                     "'\"a<U+0000>'"},
        {"{} x", "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value "
                 "- invalid literal; last read: '{} x'; expected end of input"},
    };
    for (const auto& c : cases) {
        auto r = utils::ParseJson(c.text);
        ASSERT_FALSE(r) << testing::PrintToString(c.text);
        EXPECT_EQ(r.error().message(), c.error);
    }
}

TEST(Unicode, TrimAndLower) {
    struct Case {
        std::string in, trimmed, lower;
    } cases[] = {
        {" \t Telegram.EXE \n", "Telegram.EXE", " \t telegram.exe \n"},
        {"\u00A0\u00C4pp\u2003", "\u00C4pp", "\u00A0\u00E4pp\u2003"},       // no-break and em spaces
        {"\u3000\u0416\u0401\u2029", "\u0416\u0401", "\u3000\u0436\u0451\u2029"},  // Cyrillic
        {"\u200B", "\u200B", "\u200B"},  // a zero-width space is no white space
        {"\u00A0", "", "\u00A0"},
        // Ill-formed bytes are kept and never taken for space: \xC2 alone is
        // not a no-break space, and two different stray bytes stay different.
        {" \xC2 A\xFF ", "\xC2 A\xFF", " \xC2 a\xFF "},
        {"\xA0" "B\xC2", "\xA0" "B\xC2", "\xA0" "b\xC2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utils::trimSpaceUnicode(c.in), c.trimmed) << testing::PrintToString(c.in);
        EXPECT_EQ(utils::toLowerUnicode(c.in), c.lower) << testing::PrintToString(c.in);
    }
}
