// Every way ParseLink refuses a link, with the exact text the caller sees.

#include <gtest/gtest.h>

#include "urlparse/urlparse.h"
#include "vmess_link.h"

using testlinks::vmessLink;

namespace {

// The link is passed to ParseLink unchanged, and the name serves to identify a failing row. The
// message is the complete text unless prefixOnly is set, so rewording an error means changing its
// rows here.
struct ErrorCase {
    std::string name;
    std::string link;
    std::string message;
    bool prefixOnly = false;  // the rest is the JSON reader's own wording
};

// Changes one spot of a complete, valid VMess document and encodes the result, so the error can
// come only from that spot. Just the first occurrence is replaced, which is why callers pass the
// key together with its value. If the text is not found the check fails, and replace() then
// throws, so a row cannot quietly test the unchanged document.
std::string fullVMessWith(const std::string& from, const std::string& to) {
    std::string json(testlinks::kFullVMess);
    auto at = json.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return vmessLink(json.replace(at, from.size(), to));
}

TEST(ParseLinkErrors, Table) {
    // A well-formed id, so the rows using it get past the id check and fail on what they are
    // about.
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    // In the 4n+1 row "{}" encodes to three characters, and "AB" makes five, a length base64
    // cannot have. The capital key row turns "ps" into "PS" with an object as its value and hands
    // the old value to "x", which keeps the JSON well formed and shows that keys match in either
    // case. A port that is text but no plain number, or is beyond int, is invalid; one that comes
    // out as 0 counts as missing, as do -0.9 after truncation, true, an array and empty text.
    const ErrorCase cases[] = {
        // scheme
        {"empty text", "", "unsupported scheme: "},
        {"no scheme", "just words", "unsupported scheme: "},
        {"other scheme", "trojan://pw@h.example:443", "unsupported scheme: trojan"},
        {"other scheme lower-cased", "HTTPS://h.example/", "unsupported scheme: https"},
        // the splitter's own messages come through unwrapped
        {"port not digits", "vless://" + uuid + "@h.example:44a",
         "parse \"vless://" + uuid + "@h.example:44a\": invalid port \":44a\" after host"},
        {"control character", "vless://id@h.example:443\n", "parse \"vless://id@h.example:443\\n\": invalid control character in URL"},
        {"bad escape in name", "vless://id@h.example:443#50%", "parse \"vless://id@h.example:443#50%\": invalid URL escape \"%\""},
        {"bad host character", "vless://id@h example:443", "parse \"vless://id@h example:443\": invalid character \" \" in host name"},
        {"no scheme before colon", "://h.example", "parse \"://h.example\": missing protocol scheme"},
        // VLESS, in the order of its checks
        {"vless without user", "vless://h.example:443", "VLESS id (uuid) missing before @"},
        {"vless empty user", "vless://@h.example:443", "VLESS id (uuid) missing before @"},
        {"vless password only", "vless://:secret@h.example:443", "VLESS id (uuid) missing before @"},
        {"vless opaque form", "vless:" + uuid + "@h.example:443", "VLESS id (uuid) missing before @"},
        {"vless id checked before host", "vless://", "VLESS id (uuid) missing before @"},
        {"vless no host", "vless://" + uuid + "@:443", "host missing"},
        {"vless empty brackets", "vless://" + uuid + "@[]:443", "host missing"},
        {"vless host checked before port", "vless://" + uuid + "@", "host missing"},
        {"vless no port", "vless://" + uuid + "@h.example?type=ws", "port missing"},
        {"vless empty port", "vless://" + uuid + "@h.example:/", "port missing"},
        {"vless ipv6 without port", "vless://" + uuid + "@[2001:db8::1]", "port missing"},
        {"vless port zero", "vless://" + uuid + "@h.example:0", "invalid port range"},
        {"vless port above range", "vless://" + uuid + "@h.example:65536", "invalid port range"},
        {"vless port huge", "vless://" + uuid + "@h.example:99999999999999999999", "invalid port range"},
        // VMess payload
        {"vmess not base64", "vmess://not*base64", "vmess base64: invalid base64"},
        {"vmess fragment after payload", vmessLink(testlinks::kFullVMess) + "#Frankfurt", "vmess base64: invalid base64"},
        {"vmess query after payload", vmessLink(testlinks::kFullVMess) + "?x=1", "vmess base64: invalid base64"},
        {"vmess length 4n+1", "vmess://" + testlinks::encodeBase64("{}", testlinks::B64::StdRaw) + "AB", "vmess base64: invalid base64"},
        {"vmess empty payload", "vmess://", "vmess json: ", true},
        {"vmess not json", vmessLink("add=h.example"), "vmess json: [json.exception.parse_error.101]", true},
        {"vmess trailing data", vmessLink(R"({"add":"h"} x)"), "vmess json: [json.exception.parse_error.101]", true},
        {"vmess junk after a NUL", vmessLink(std::string(testlinks::kFullVMess) + std::string("\0 x", 3)),
         "vmess json: [json.exception.parse_error.101]", true},
        {"vmess array", vmessLink(R"([{"add":"h"}])"), "vmess json: [json.exception.type_error.302] type must be object, but is array"},
        {"vmess v as number", fullVMessWith(R"("v":"2")", R"("v":2)"),
         "vmess json: [json.exception.type_error.302] type must be string, but is number"},
        {"vmess id as number", fullVMessWith(R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811")", R"("id":7)"),
         "vmess json: [json.exception.type_error.302] type must be string, but is number"},
        {"vmess tls as bool", fullVMessWith(R"("tls":"tls")", R"("tls":true)"),
         "vmess json: [json.exception.type_error.302] type must be string, but is boolean"},
        {"vmess capital key wrong type", fullVMessWith(R"("ps":)", R"("PS":{},"x":)"),
         "vmess json: [json.exception.type_error.302] type must be string, but is object"},
        // VMess port and required fields
        {"vmess port text with letter", fullVMessWith(R"("port":"443")", R"("port":"44a")"), "vmess port invalid"},
        {"vmess port text signed", fullVMessWith(R"("port":"443")", R"("port":"-443")"), "vmess port invalid"},
        {"vmess port text blank", fullVMessWith(R"("port":"443")", R"("port":" 443")"), "vmess port invalid"},
        {"vmess port text beyond int", fullVMessWith(R"("port":"443")", R"("port":"99999999999")"), "vmess port invalid"},
        {"vmess port number beyond int", fullVMessWith(R"("port":"443")", R"("port":1e300)"), "vmess port invalid"},
        {"vmess port checked before add", vmessLink(R"({"port":"x"})"), "vmess port invalid"},
        {"vmess no add", fullVMessWith(R"("add":"de.example.net")", R"("add":"")"), "vmess missing add/port/id"},
        {"vmess no id", fullVMessWith(R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811",)", ""), "vmess missing add/port/id"},
        {"vmess no port", fullVMessWith(R"("port":"443",)", ""), "vmess missing add/port/id"},
        {"vmess port empty text", fullVMessWith(R"("port":"443")", R"("port":"")"), "vmess missing add/port/id"},
        {"vmess port zero", fullVMessWith(R"("port":"443")", R"("port":0)"), "vmess missing add/port/id"},
        {"vmess port truncates to zero", fullVMessWith(R"("port":"443")", R"("port":-0.9)"), "vmess missing add/port/id"},
        {"vmess port bool", fullVMessWith(R"("port":"443")", R"("port":true)"), "vmess missing add/port/id"},
        {"vmess port array", fullVMessWith(R"("port":"443")", R"("port":[443])"), "vmess missing add/port/id"},
        {"vmess null document", vmessLink("null"), "vmess missing add/port/id"},
        {"vmess empty object", vmessLink("{}"), "vmess missing add/port/id"},
    };
    for (const auto& c : cases) {
        // The link is added to the name because rows built by the helpers do not show their final
        // text in the table.
        SCOPED_TRACE(c.name + " | " + c.link);
        auto r = urlparse::ParseLink(c.link);
        // Stops at the first link that is accepted, since there would be no error to read below.
        ASSERT_FALSE(r.has_value());
        // Where the JSON library supplies the ending, only the part before it is fixed, so that
        // its wording may change without breaking the row.
        if (c.prefixOnly)
            EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
        else
            EXPECT_EQ(r.error().message(), c.message);
    }
}

// A huge broken link is quoted by its start and its length: the message
// stays short wherever it goes (a dialog, the log).
TEST(ParseLinkErrors, AHugeLinkIsQuotedShort) {
    // The escape "%zz" makes the link invalid, and ten mebibytes of letters follow it. The part in
    // front is 29 bytes long, so the message has to name 10485789 bytes.
    std::string link = "vless://id@h.example:443/x%zz" + std::string(10 << 20, 'a');
    auto r = urlparse::ParseLink(link);
    ASSERT_FALSE(r);
    // A failure prints just the first 300 characters, so a message that did quote the whole link
    // would not flood the test output.
    EXPECT_LT(r.error().message().size(), 600u) << r.error().message().substr(0, 300);
    EXPECT_NE(r.error().message().find("(" + std::to_string(link.size()) + " bytes)"), std::string::npos);
}

// The text shown to the user is a prefix joined to the message of an inner error, and that inner
// error stays reachable through cause(). A caller can thus examine the reason without cutting the
// text apart.
TEST(ParseLinkErrors, WrappedCausesStayInspectable) {
    auto b64 = urlparse::ParseLink("vmess://***");
    ASSERT_FALSE(b64.has_value());
    // Asserted before the pointer is followed on the next line.
    ASSERT_NE(b64.error().cause(), nullptr);
    EXPECT_EQ(b64.error().cause()->message(), "invalid base64");

    // Valid base64 and valid JSON with a number where a string is required, so the failure arises
    // in the JSON step and its cause is the library's own message.
    auto json = urlparse::ParseLink(vmessLink(R"({"v":2})"));
    ASSERT_FALSE(json.has_value());
    ASSERT_NE(json.error().cause(), nullptr);
    // Compares the joined text as a whole, which shows that wrapping adds the prefix and changes
    // nothing else.
    EXPECT_EQ("vmess json: " + json.error().cause()->message(), json.error().message());
}

}  // namespace
