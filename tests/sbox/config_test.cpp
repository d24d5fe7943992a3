/*
 * Pins the JSON text that the sbox builders write for the proxy core, in many cases byte for byte.
 * The encoder tests call encodeJSON and EncodeConfig directly. The builder tests fill a link
 * struct, pass it with fixedPorts to a builder, and give the returned handle to takeDocument,
 * which reads the temporary file and closes the handle so that the file goes away. The text is
 * then compared with a golden fixture, or parsed when one property matters. The TUN tests lay
 * options over the same link, and the last test covers how app entries split into names and paths.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>

#include <gtest/gtest.h>

#include "helpers/testutil.h"
#include "sbox/builders.h"
#include "sbox/config.h"
#include "sbox/tun.h"
#include "utils/paths.h"

namespace sbox {
namespace {

using OJ = nlohmann::ordered_json;

TEST(EncodeJSON, EscapesLikeTheCoreExpects) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2) + std::string(1, '\0'), R"("\u0001\u001f\u0000")"},
        {"\x7f", "\"\x7f\""},
        {"\xd9\x81\xd8\xa7 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xd9\x81\xd8\xa7 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        // Invalid UTF-8: a lone continuation byte, an overlong slash, a surrogate, a cut-off sequence.
        {"a\x80z", R"("a\ufffdz")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
    };
    // The encoder ends the document with a line feed, so each expected value gets one added.
    for (const auto& c : cases) EXPECT_EQ(encodeJSON(OJ(c.in)), c.want + "\n") << c.in;
}

// An ordered_json object keeps insertion order, so the expected text lists the keys as they are
// assigned here. Empty containers stay on one line; filled ones are indented by two spaces per
// level.
TEST(EncodeJSON, NumbersAndLayout) {
    OJ v = OJ::object();
    v["int"] = -42;
    // The largest unsigned 64-bit value. A detour through double would round it to
    // 18446744073709551616, so this shows that integers are written as integers.
    v["big"] = 18446744073709551615ULL;
    // A whole double is written without a fraction, and exponents carry no padding zero: 1e-7, not
    // 1e-07.
    v["one"] = 1.0;
    v["half"] = 0.5;
    v["tiny"] = 1e-7;
    v["huge"] = 1e21;
    v["emptyList"] = OJ::array();
    v["emptyMap"] = OJ::object();
    v["nested"] = OJ::array({OJ::array({true, nullptr}), OJ::object({{"k", false}})});
    EXPECT_EQ(encodeJSON(v),
              "{\n"
              "  \"int\": -42,\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"one\": 1,\n"
              "  \"half\": 0.5,\n"
              "  \"tiny\": 1e-7,\n"
              "  \"huge\": 1e+21,\n"
              "  \"emptyList\": [],\n"
              "  \"emptyMap\": {},\n"
              "  \"nested\": [\n"
              "    [\n"
              "      true,\n"
              "      null\n"
              "    ],\n"
              "    {\n"
              "      \"k\": false\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

// Absent fields are left out, except for "outbounds", which is written even when its list is
// empty.
TEST(EncodeConfig, OmitsEmptyFieldsAndSortsMaps) {
    Config empty;
    EXPECT_EQ(EncodeConfig(empty), "{\n  \"outbounds\": []\n}\n");

    Config c;
    // Keys come out in byte order at every level: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62, and
    // the accented letter comes last because its first byte is 0xc3.
    c.Log = {{"b", 1}, {"B", 2}, {"_", 3}, {"\xc3\xa9", 4}, {"a", nlohmann::json::object({{"z", 1}, {"y", 2}})}};
    Outbound o;
    o.Type = "x";
    o.TLS = TLS{};  // present record: "enabled" is always written
    o.Transport = Transport{};
    // Header maps are sorted by the same rule, so "A" is written before "b".
    o.Transport->Headers = {{"b", "2"}, {"A", "1"}};
    c.Outbounds.push_back(o);
    c.Route = Route{};  // an empty record is still present
    EXPECT_EQ(EncodeConfig(c),
              "{\n"
              "  \"log\": {\n"
              "    \"B\": 2,\n"
              "    \"_\": 3,\n"
              "    \"a\": {\n"
              "      \"y\": 2,\n"
              "      \"z\": 1\n"
              "    },\n"
              "    \"b\": 1,\n"
              "    \"\xc3\xa9\": 4\n"
              "  },\n"
              "  \"outbounds\": [\n"
              "    {\n"
              "      \"type\": \"x\",\n"
              "      \"transport\": {\n"
              "        \"headers\": {\n"
              "          \"A\": \"1\",\n"
              "          \"b\": \"2\"\n"
              "        }\n"
              "      },\n"
              "      \"tls\": {\n"
              "        \"enabled\": false\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"route\": {}\n"
              "}\n");
}

// ---- builders ----

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Constant values, because ports picked at run time would make the documents differ from the
// golden files. takeDocument also compares the handle's StatsSecret with this one, so a handle
// given to it must have been built with this secret.
Ports fixedPorts() { return Ports{10808, 10809, 9090, "0123456789abcdef0123456789abcdef"}; }

// The engine's own options, so the golden documents change when they do.
TunOptions engineTunOptions(bool fallback, std::vector<std::string> apps = {}) {
    // The qualified call reaches the engine's function, whose name differs from this helper's only
    // in the case of its first letter. Just the fallback switch and the app list are replaced; the
    // other options stay as the engine sets them.
    TunOptions o = sbox::EngineTunOptions();
    o.UseIranFallback = fallback;
    o.IncludeApps = std::move(apps);
    return o;
}

// The base link that tests copy and then change field by field, so each case shows only what
// differs from plain TCP with TLS.
urlparse::Vless vlessTLS() {
    urlparse::Vless l;
    l.ID = kUUID;
    l.Host = "vl.example.com";
    l.Port = 443;
    l.Type = "tcp";
    l.Security = "tls";
    l.SNI = "sni.example.com";
    l.ALPN = "h2,http/1.1";  // never reaches the document
    l.Name = "Frankfurt";
    return l;
}

// Reads the written document, checks where and how it was written, and closes the handle.
std::string takeDocument(utils::Result<std::unique_ptr<Handle>> h) {
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns a string. The early return below stops a failed result from being
    // dereferenced.
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
    if (!h) return {};
    // A copy of the path, since it is still needed after Close to see that the file is gone.
    const std::string path = (*h)->CfgPath;
    std::filesystem::path p(path);
    EXPECT_EQ(p.parent_path().string(), utils::TempDir());
    std::string name = p.filename().string();
    // The prefix and suffix take 10 characters together, so a longer name proves that something
    // stands between them.
    EXPECT_TRUE(name.starts_with("sbox-") && name.ends_with(".json") && name.size() > 10) << name;
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the file; group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((*h)->Ports.StatsSecret, fixedPorts().StatsSecret);
    // The file has to be read before Close, which deletes it.
    std::string doc = testutil::ReadFile(path);
    (*h)->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
    return doc;
}

// Returns the fixture's whole text. Comparisons are byte for byte, so a changed indent or a lost
// final line feed fails as well.
std::string golden(const std::string& name) { return testutil::ReadFile(testutil::Fixture("sbox/" + name)); }

TEST(Builders, VlessDocuments) {
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts())), golden("vless_tcp.json"));

    urlparse::Vless http = vlessTLS();
    http.Port = 8080;
    http.Type = "http";
    http.Security = "none";
    http.SNI = "";
    EXPECT_EQ(takeDocument(NewVlessTCP(http, fixedPorts())), golden("vless_tcp_http.json"));

    urlparse::Vless ws = vlessTLS();
    ws.Type = "ws";
    ws.SNI = "";
    // The path carries a query and the characters &, < and >, which the encoder escapes, so the
    // golden file covers escaping inside a real document.
    ws.Path = "/ws?a=1&b=<2>";
    ws.HostHeader = "cdn.example.com";
    EXPECT_EQ(takeDocument(NewVlessWS(ws, fixedPorts())), golden("vless_ws_tls_nosni.json"));
}

TEST(Builders, VMessDocuments) {
    urlparse::VMess tcp;
    tcp.ID = kUUID;
    tcp.Host = "vm.example.net";
    tcp.Port = 10086;
    tcp.Net = "tcp";
    tcp.Type = "none";
    tcp.TLS = "none";
    EXPECT_EQ(takeDocument(NewVMessTCP(tcp, fixedPorts())), golden("vmess_tcp.json"));

    // The http variant is still TCP: Net stays "tcp" and Type alone asks for the HTTP form.
    urlparse::VMess http = tcp;
    http.Port = 80;
    http.Type = "http";
    http.Path = "/index";
    http.HostHeader = "front.example.net";
    EXPECT_EQ(takeDocument(NewVMessTCP(http, fixedPorts())), golden("vmess_tcp_http.json"));

    urlparse::VMess ws = tcp;
    ws.Port = 443;
    ws.Net = "ws";
    // An empty path does not stay empty in the document; LinkValuesPassedThrough below shows "/"
    // in its place.
    ws.Path = "";
    ws.TLS = "tls";
    ws.SNI = "sni.example.net";
    ws.HostHeader = "h.example.net";
    EXPECT_EQ(takeDocument(NewVMessWS(ws, fixedPorts())), golden("vmess_ws_empty_path.json"));

    // Transports other than ws are built as plain TCP.
    urlparse::VMess grpc = tcp;
    grpc.Port = 443;
    grpc.Net = "grpc";
    grpc.Type = "";
    grpc.Path = "svc";
    grpc.TLS = "tls";
    EXPECT_EQ(takeDocument(NewVMessTCP(grpc, fixedPorts())), golden("vmess_grpc.json"));
}

TEST(Builders, LinkValuesPassedThrough) {
    // Only "tls" turns TLS on; the port is not re-checked; without a stats
    // port there is no controller; no host at all leaves the header out.
    for (const char* security : {"reality", "xtls", "TLS", ""}) {
        // The match on "tls" is exact, so even the upper-case "TLS" leaves the outbound without a
        // tls record.
        urlparse::Vless l = vlessTLS();
        l.Security = security;
        auto doc = nlohmann::json::parse(takeDocument(NewVlessTCP(l, fixedPorts())));
        EXPECT_FALSE(doc["outbounds"][0].contains("tls")) << security;
    }
    urlparse::VMess v;
    v.ID = kUUID;
    // Above 65535, the highest real port, yet it is expected to reach server_port unchanged.
    v.Port = 70000;
    v.Net = "ws";
    Ports noStats = fixedPorts();
    noStats.Stats = 0;
    auto doc = nlohmann::json::parse(takeDocument(NewVMessWS(v, noStats)));
    EXPECT_EQ(doc["outbounds"][0]["server_port"], 70000);
    // The whole transport object is compared, so an unexpected "headers" key would fail the test
    // too.
    EXPECT_EQ(doc["outbounds"][0]["transport"], nlohmann::json({{"type", "ws"}, {"path", "/"}}));
    EXPECT_FALSE(doc.contains("experimental"));
}

TEST(Builders, WriteFailureIsReturnedAndLeavesNoFile) {
    testutil::TempDir tmp;
    // Temporary files go to a fresh directory of this test, which is what lets the final check ask
    // for an entirely empty one.
    testutil::ScopedEnv env("TMPDIR", tmp.path());
    // A file size limit makes the write fail even for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write returns an error that the builder can report.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Sixteen bytes are far fewer than any document needs. Only the soft limit is lowered, because
    // an unprivileged process could not raise a lowered hard limit again.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, gtest's own output files included, so the checks on
    // the result wait until the old limit and handler are back.
    auto h = NewVlessTCP(vlessTLS(), fixedPorts());
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(h.error().message().starts_with("write " + tmp.path() + "/sbox-")) << h.error().message();
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---- TUN overlay ----

TEST(TunOverlay, FullTunWithAndWithoutFallback) {
    // The same link is built with the fallback on and then off, so the two golden files differ
    // only through that option.
    auto on = engineTunOptions(true);
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts(), &on)), golden("tun_fallback_on.json"));
    auto off = engineTunOptions(false);
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts(), &off)), golden("tun_fallback_off.json"));
}

TEST(TunOverlay, AppVpnLists) {
    // By the rules of splitAppMatchers these six entries come to two names, chrome.exe and
    // Telegram, and two paths, the Firefox one and /usr/bin/curl. The others repeat them in
    // different letter case or with spaces around them.
    auto mixed = engineTunOptions(true, {"  chrome.exe ", "CHROME.EXE", "C:\\Program Files\\Firefox\\firefox.exe",
                                         "Telegram", "/usr/bin/curl", "c:\\program files\\firefox\\FIREFOX.EXE"});
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts(), &mixed)), golden("app_vpn_names_paths.json"));

    // A list that holds paths and no plain names, combined with the fallback switched off.
    auto paths = engineTunOptions(false, {"/usr/bin/curl", "D:\\Apps\\tool.exe"});
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts(), &paths)), golden("app_vpn_paths_only.json"));

    // Blank entries are no list at all: the document is the full-TUN one.
    auto blank = engineTunOptions(true, {"", "   ", "\t"});
    EXPECT_EQ(takeDocument(NewVlessTCP(vlessTLS(), fixedPorts(), &blank)), golden("tun_fallback_on.json"));
}

TEST(TunOverlay, CustomResolversAndNullArguments) {
    // With a null config or null options the overlay does nothing: the base config keeps its two
    // inbounds and gets no route. The same config is then used for the real overlay below.
    Config cfg = BuildBaseConfig(fixedPorts());
    ApplyTunMode(&cfg, nullptr);
    ApplyTunMode(nullptr, nullptr);
    EXPECT_EQ(cfg.Inbounds.size(), 2u);
    EXPECT_FALSE(cfg.Route.has_value());

    auto opts = engineTunOptions(true);
    // The first pair serves both the bootstrap and the remote servers, the second pair both the
    // bootstrap_ir and the local ones, so four addresses give eight entries.
    opts.Resolvers = DnsResolvers{"9.9.9.9", "149.112.112.112", "10.0.0.1", "10.0.0.2"};
    ApplyTunMode(&cfg, &opts);
    std::vector<std::string> servers;
    // Each server is flattened to "tag=address", so one comparison covers tags, addresses and
    // their order.
    for (const auto& s : cfg.DNS["servers"]) servers.push_back(s["tag"].get<std::string>() + "=" + s["server"].get<std::string>());
    EXPECT_EQ(servers, (std::vector<std::string>{"bootstrap=9.9.9.9", "bootstrap2=149.112.112.112", "remote=9.9.9.9",
                                                 "remote2=149.112.112.112", "bootstrap_ir1=10.0.0.1",
                                                 "bootstrap_ir2=10.0.0.2", "local=10.0.0.1", "local2=10.0.0.2"}));
}

// Entries are trimmed, blank ones dropped, and repeats within a kind removed without regard to
// letter case; the first spelling wins. A slash, backslash or colon anywhere makes an entry a
// path, even at its end as in "w/". Both lists keep input order: "z" stays before "y".
TEST(SplitAppMatchers, Table) {
    using V = std::vector<std::string>;
    struct Case {
        V in;
        V names;
        V paths;
    };
    const Case cases[] = {
        {{}, {}, {}},
        {{" ", "", "\t\n"}, {}, {}},
        {{"  Telegram.exe ", "telegram.EXE", "C:\\Apps\\Telegram.exe"}, {"Telegram.exe"}, {"C:\\Apps\\Telegram.exe"}},
        {{"/usr/bin/curl", "/USR/BIN/CURL", "curl"}, {"curl"}, {"/usr/bin/curl"}},
        // A colon alone makes a path; the same text of the other kind is kept.
        {{"a:b", "A:B", "b", "B", "c"}, {"b", "c"}, {"a:b"}},
        {{"z", "y", "x\\", "w/"}, {"z", "y"}, {"x\\", "w/"}},
        // Letter case and white space by the Unicode rules: no-break, ideographic and line-separator spaces.
        {{"\u00C4pp.exe", "\u00E4pp.exe", "\u00A0\u00C4PP.EXE\u3000", "\u2028"}, {"\u00C4pp.exe"}, {}},
        {{"/opt/\u0416/app", "/OPT/\u0436/APP\u00A0"}, {}, {"/opt/\u0416/app"}},
    };
    for (const auto& c : cases) {
        auto [names, paths] = splitAppMatchers(c.in);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(paths, c.paths);
    }
}

}  // namespace
}  // namespace sbox
