// Links that parse, and what the records hold.

#include <gtest/gtest.h>

#include "urlparse/readers.h"
#include "urlparse/urlparse.h"
#include "vmess_link.h"

using testlinks::B64;
using testlinks::encodeBase64;
using testlinks::vmessLink;
using urlparse::ParseLink;
using urlparse::VMess;
using urlparse::Vless;

namespace {

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

Vless vless(const std::string& link) {
    auto r = ParseLink(link);
    if (!r) ADD_FAILURE() << link << ": " << r.error().message();
    if (!r || !std::holds_alternative<Vless>(*r)) {
        ADD_FAILURE() << link << ": not a VLESS record";
        return {};
    }
    return std::get<Vless>(*r);
}

VMess vmess(const std::string& link) {
    auto r = ParseLink(link);
    if (!r) ADD_FAILURE() << link << ": " << r.error().message();
    if (!r || !std::holds_alternative<VMess>(*r)) {
        ADD_FAILURE() << link << ": not a VMess record";
        return {};
    }
    return std::get<VMess>(*r);
}

std::string withPort(const std::string& port) {
    std::string json(testlinks::kFullVMess);
    const std::string from = R"("port":"443")";
    return json.replace(json.find(from), from.size(), R"("port":)" + port);
}

TEST(ParseLinkVless, FullLink) {
    Vless got = vless("vless://" + kUUID + ":ignored@de.example.net:8443/?type=ws&security=tls&sni=sni.example.net"
                      "&alpn=h2%2Chttp%2F1.1&host=cdn.example.net&path=%2Fray%3Fed%3D2048&encryption=none"
                      "#Frankfurt%20%F0%9F%87%A9%F0%9F%87%AA");
    Vless want{.ID = kUUID, .Host = "de.example.net", .Port = 8443, .Type = "ws", .Path = "/ray?ed=2048",
               .Security = "tls", .SNI = "sni.example.net", .ALPN = "h2,http/1.1", .HostHeader = "cdn.example.net",
               .Name = "Frankfurt 🇩🇪"};
    EXPECT_EQ(got, want);
}

TEST(ParseLinkVless, MinimalLinkDefaults) {
    Vless want{.ID = kUUID, .Host = "h.example", .Port = 443, .Type = "tcp"};
    EXPECT_EQ(vless("vless://" + kUUID + "@h.example:443"), want);
    EXPECT_EQ(vless("vless://" + kUUID + "@h.example:1"), (Vless{.ID = kUUID, .Host = "h.example", .Port = 1, .Type = "tcp"}));
    EXPECT_EQ(vless("vless://" + kUUID + "@h.example:65535").Port, 65535);
}

TEST(ParseLinkVless, CapitalSchemes) {
    EXPECT_EQ(vless("VLESS://" + kUUID + "@h.example:443").Host, "h.example");
    EXPECT_EQ(vless("Vless://" + kUUID + "@h.example:443").Host, "h.example");
}

TEST(ParseLinkVless, TypeValue) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "tcp"}, {"?type=", "tcp"}, {"?type=ws", "ws"}, {"?type=grpc", "grpc"},
        {"?type=ws&type=grpc", "ws"},       // first value counts
        {"?TYPE=ws", "tcp"},                // keys compare exactly
        {"?type=%zz&type=ws", "ws"},        // an undecodable pair is skipped
        {"?security=tls&&type=h2", "h2"},   // empty pairs are skipped
    };
    for (const auto& [query, type] : cases)
        EXPECT_EQ(vless("vless://" + kUUID + "@h.example:443" + query).Type, type) << query;
}

TEST(ParseLinkVless, PathDecodedTwice) {
    const std::pair<std::string, std::string> cases[] = {
        {"/ws", "/ws"},
        {"%2Fws", "/ws"},
        {"%252Fws", "/ws"},          // encoded twice
        {"%2Fa+b", "/a b"},
        {"%2Fa%2Bb", "/a b"},         // plus left by the first pass becomes a blank in the second
        {"%2Fa%252Bb", "/a+b"},
        // second pass fails: the once-decoded text is kept
        {"%2Fdl%25zz", "/dl%zz"},
        {"%2F100%25", "/100%"},
        {"", ""},
    };
    for (const auto& [raw, want] : cases)
        EXPECT_EQ(vless("vless://" + kUUID + "@h.example:443?type=ws&path=" + raw).Path, want) << raw;
}

TEST(ParseLinkVless, IdAndNameArePercentDecoded) {
    Vless got = vless("vless://user%40example@h.example:443#My%20Server+1");
    EXPECT_EQ(got.ID, "user@example");
    EXPECT_EQ(got.Name, "My Server+1");  // the fragment is not a form value
}

TEST(ParseLinkVless, IPv6Host) {
    Vless got = vless("vless://" + kUUID + "@[2001:db8::1]:8443?type=ws");
    EXPECT_EQ(got.Host, "2001:db8::1");
    EXPECT_EQ(got.Port, 8443);
    EXPECT_EQ(vless("vless://" + kUUID + "@[::1]:443").Host, "::1");
}

TEST(ParseLinkVMess, FullObject) {
    VMess want{.ID = kUUID, .Host = "de.example.net", .Port = 443, .Net = "ws", .Type = "none", .TLS = "tls",
               .Path = "/ray?ed=2048", .HostHeader = "cdn.example.net", .SNI = "sni.example.net",
               .Name = "Frankfurt 🇩🇪 #1"};
    // Trailing blanks only change the JSON's length, so each padding length is met.
    for (const std::string tail : {"", " ", "  "}) {
        std::string json = std::string(testlinks::kFullVMess) + tail;
        for (B64 variant : {B64::StdPadded, B64::StdRaw, B64::URLPadded, B64::URLRaw}) {
            std::string link = vmessLink(json, variant);
            SCOPED_TRACE(link);
            EXPECT_EQ(vmess(link), want);
        }
    }
}

TEST(ParseLinkVMess, PayloadKeepsItsSlashes) {
    // The standard alphabet's '/' would start a URL path; the payload is read from the whole text.
    std::string link = vmessLink(testlinks::kFullVMess);
    ASSERT_NE(link.find('/', 8), std::string::npos);
    EXPECT_EQ(vmess(link).Host, "de.example.net");
}

TEST(ParseLinkVMess, IncompletePaddingIsCompleted) {
    std::string json = std::string(testlinks::kFullVMess) + " ";  // encodes with "=="
    std::string link = vmessLink(json, B64::StdPadded);
    ASSERT_TRUE(link.ends_with("=="));
    link.pop_back();
    EXPECT_EQ(vmess(link).Host, "de.example.net");
}

TEST(ParseLinkVMess, CapitalSchemes) {
    std::string payload = encodeBase64(testlinks::kFullVMess, B64::StdPadded);
    EXPECT_EQ(vmess("VMESS://" + payload).ID, kUUID);
    EXPECT_EQ(vmess("VMess://" + payload).ID, kUUID);
}

TEST(ParseLinkVMess, Port) {
    const std::pair<std::string, int> cases[] = {
        {"443", 443}, {"443.9", 443}, {R"("443")", 443}, {R"("0443")", 443}, {"4.43e2", 443},
        // no range check here: the core refuses these later
        {"70000", 70000}, {"-5", -5}, {"-5.7", -5},
    };
    for (const auto& [port, want] : cases) EXPECT_EQ(vmess(vmessLink(withPort(port))).Port, want) << port;
}

TEST(ParseLinkVMess, Defaults) {
    VMess m = vmess(vmessLink(R"({"add":"h.example","port":443,"id":"x"})"));
    EXPECT_EQ(m, (VMess{.ID = "x", .Host = "h.example", .Port = 443, .Net = "tcp", .TLS = "none"}));
    m = vmess(vmessLink(R"({"add":"h.example","port":443,"id":"x","net":"","tls":"","sni":null})"));
    EXPECT_EQ(m.Net, "tcp");
    EXPECT_EQ(m.TLS, "none");
    EXPECT_EQ(m.SNI, "");
}

TEST(ParseLinkVMess, KeysIgnoreCaseButExactMatchWins) {
    VMess m = vmess(vmessLink(R"({"V":"2","ADD":"h.example","Port":"443","ID":"x","Net":"ws","TLS":"tls","PS":"n"})"));
    EXPECT_EQ(m, (VMess{.ID = "x", .Host = "h.example", .Port = 443, .Net = "ws", .TLS = "tls", .Name = "n"}));

    // whichever comes first in the document
    EXPECT_EQ(vmess(vmessLink(R"({"add":"exact","ADD":"folded","port":1,"id":"x"})")).Host, "exact");
    EXPECT_EQ(vmess(vmessLink(R"({"ADD":"folded","add":"exact","port":1,"id":"x"})")).Host, "exact");
    EXPECT_EQ(vmess(vmessLink(R"({"add":"h","port":"1","PORT":2,"id":"x"})")).Port, 1);
    // an exact key hides a wrongly typed folded one
    EXPECT_EQ(vmess(vmessLink(R"({"add":"h","port":1,"id":"x","v":"2","V":2})")).Host, "h");
}

TEST(VMessPayload, LineBreaksAreSkipped) {
    std::string payload = encodeBase64(testlinks::kFullVMess, B64::StdPadded);
    std::string broken;
    for (size_t i = 0; i < payload.size(); i += 76) broken += payload.substr(i, 76) + "\r\n";
    auto r = urlparse::decodeVMessPayload(broken);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, testlinks::kFullVMess);
}

TEST(VMessPayload, Variants) {
    const std::pair<std::string, std::string> ok[] = {
        {"", ""}, {"YQ==", "a"}, {"YQ", "a"}, {"YQ=", "a"}, {"YWI=", "ab"}, {"YWI", "ab"},
        {"-_8=", "\xfb\xff"}, {"+/8", "\xfb\xff"}, {"-_8", "\xfb\xff"},
    };
    for (const auto& [in, want] : ok) {
        auto r = urlparse::decodeVMessPayload(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(*r, want) << in;
    }
    for (const std::string bad : {"Y", "YQ===", "Y===", "YQ=a", "+_8=", "YW I=", "=YWI"}) {
        auto r = urlparse::decodeVMessPayload(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().message(), "invalid base64");
    }
}

}  // namespace
