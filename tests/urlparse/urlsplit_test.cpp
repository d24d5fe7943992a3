#include "urlparse/urlsplit.h"

#include <gtest/gtest.h>

using urlparse::parseQuery;
using urlparse::queryUnescape;
using urlparse::splitURL;
using urlparse::URL;

namespace {

TEST(SplitURL, AllParts) {
    auto r = splitURL("VLess://us%20er:p%40ss@Host.Example:0443/a%20b/c?x=1&y=%zz#fr%C3%A9+1");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->scheme, "vless");
    EXPECT_TRUE(r->hasUser);
    EXPECT_EQ(r->user, "us er");
    EXPECT_TRUE(r->hasPassword);
    EXPECT_EQ(r->password, "p@ss");
    EXPECT_EQ(r->host, "Host.Example");
    EXPECT_EQ(r->port, "0443");
    EXPECT_EQ(r->path, "/a b/c");
    EXPECT_EQ(r->rawQuery, "x=1&y=%zz");  // kept as written, decoded per pair on demand
    EXPECT_EQ(r->fragment, "fré+1");
    EXPECT_EQ(r->opaque, "");
}

TEST(SplitURL, AuthorityShapes) {
    struct Case {
        std::string in;
        bool hasUser;
        std::string user, host;
        std::optional<std::string> port;
        std::string path;
    } cases[] = {
        {"s://h", false, "", "h", std::nullopt, ""},
        {"s://h:", false, "", "h", "", ""},
        {"s://u@h:80/", true, "u", "h", "80", "/"},
        {"s://@h", true, "", "h", std::nullopt, ""},
        {"s://u@x@h:1", true, "u@x", "h", "1", ""},  // the last '@' ends the user information
        {"s://[2001:db8::1]:8443/p", false, "", "2001:db8::1", "8443", "/p"},
        {"s://[::1]", false, "", "::1", std::nullopt, ""},
        {"s://[fe80::1%25eth0]:80", false, "", "fe80::1%eth0", "80", ""},
        {"s://h%C3%A9.example", false, "", "hé.example", std::nullopt, ""},
        {"s://hé.example", false, "", "hé.example", std::nullopt, ""},
        {"s:///p", false, "", "", std::nullopt, "/p"},
        {"//h:1/p", false, "", "h", "1", "/p"},
        {"s://a!$&'()*+,;=<>\"~_-.z:1", false, "", "a!$&'()*+,;=<>\"~_-.z", "1", ""},
    };
    for (const auto& c : cases) {
        auto r = splitURL(c.in);
        ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
        EXPECT_EQ(r->hasUser, c.hasUser) << c.in;
        EXPECT_EQ(r->user, c.user) << c.in;
        EXPECT_EQ(r->host, c.host) << c.in;
        EXPECT_EQ(r->port, c.port) << c.in;
        EXPECT_EQ(r->path, c.path) << c.in;
    }
}

TEST(SplitURL, WithoutAuthority) {
    auto opaque = splitURL("Vless:id@h:443?type=ws#n");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->scheme, "vless");
    EXPECT_EQ(opaque->opaque, "id@h:443");
    EXPECT_FALSE(opaque->hasUser);
    EXPECT_EQ(opaque->host, "");
    EXPECT_EQ(opaque->rawQuery, "type=ws");
    EXPECT_EQ(opaque->fragment, "n");

    for (const std::string in : {"plain words", "1abc/x:y", "./a:b", "/a:b"}) {
        auto r = splitURL(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(r->scheme, "") << in;
        EXPECT_EQ(r->path, in) << in;
    }
}

TEST(SplitURL, Rejects) {
    const std::pair<std::string, std::string> cases[] = {
        {"s://h/\x01", "parse \"s://h/\\x01\": invalid control character in URL"},
        {"s://h/\x7f", "parse \"s://h/\\x7f\": invalid control character in URL"},
        {"s://h#frag\tment", "parse \"s://h#frag\\tment\": invalid control character in URL"},
        {"://h", "parse \"://h\": missing protocol scheme"},
        {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
        {"s://h/%zz", "parse \"s://h/%zz\": invalid URL escape \"%zz\""},
        {"s://h/%4", "parse \"s://h/%4\": invalid URL escape \"%4\""},
        {"s://h#%", "parse \"s://h#%\": invalid URL escape \"%\""},
        {"s://u%g0@h", "parse \"s://u%g0@h\": invalid URL escape \"%g0\""},
        {"s://h%41", "parse \"s://h%41\": invalid URL escape \"%41\""},  // ASCII may not be escaped in a host
        {"s://a b", "parse \"s://a b\": invalid character \" \" in host name"},
        {"s://a{b}", "parse \"s://a{b}\": invalid character \"{\" in host name"},
        {"s://a\\b", "parse \"s://a\\\\b\": invalid character \"\\\\\" in host name"},
        {"s://h:44a", "parse \"s://h:44a\": invalid port \":44a\" after host"},
        {"s://h:-1", "parse \"s://h:-1\": invalid port \":-1\" after host"},
        {"s://[::1]x", "parse \"s://[::1]x\": invalid port \"x\" after host"},
        {"s://[::1]:8x", "parse \"s://[::1]:8x\": invalid port \":8x\" after host"},
        {"s://[::1", "parse \"s://[::1\": missing ']' in host"},
        {"s://us er@h", "parse \"s://us er@h\": invalid userinfo"},
    };
    for (const auto& [in, message] : cases) {
        auto r = splitURL(in);
        ASSERT_FALSE(r.has_value()) << in;
        EXPECT_EQ(r.error().message(), message);
    }
}

TEST(SplitURL, QuotedInputStaysReadable) {
    // Invalid UTF-8 is shown escaped, valid UTF-8 as it is.
    auto r = splitURL("s://h\xff é:x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "parse \"s://h\\xff é:x\": invalid port \":x\" after host");
}

TEST(QueryUnescape, FormRules) {
    EXPECT_EQ(queryUnescape("a+b%20c%2B"), "a b c+");
    EXPECT_EQ(queryUnescape("%E2%9C%93"), "\xe2\x9c\x93");
    EXPECT_EQ(queryUnescape(""), "");
    for (const std::string bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_EQ(queryUnescape(bad), std::nullopt) << bad;
}

TEST(ParseQuery, FirstValueWins) {
    auto q = parseQuery("type=ws&path=%2Fa+b&type=grpc&&flag&=v&bad=%zz&bad=ok&x=1=2&k%3D=v%26");
    EXPECT_EQ(q.at("type"), "ws");
    EXPECT_EQ(q.at("path"), "/a b");
    EXPECT_EQ(q.at("flag"), "");
    EXPECT_EQ(q.at(""), "v");
    EXPECT_EQ(q.at("bad"), "ok");
    EXPECT_EQ(q.at("x"), "1=2");
    EXPECT_EQ(q.at("k="), "v&");
    EXPECT_EQ(q.size(), 7u);
}

}  // namespace
