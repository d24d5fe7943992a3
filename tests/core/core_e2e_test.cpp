// The core against a real v2ray 4.34 server on loopback: every protocol and
// transport the client's documents use, through both local listeners.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core_harness.h"
#include "httpserver.h"
#include "utils/process.h"
#include "v2ray.h"

using coretest::CoreProcess;
using coretest::Fetch;
using coretest::HttpSink;
using coretest::Via;
using nlohmann::ordered_json;
using testutil::FreePort;
using testutil::V2RayOptions;
using testutil::V2RayServer;

namespace {

const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct Case {
    const char* name;
    V2RayOptions::Protocol protocol;
    V2RayOptions::Network network;
    bool tls;
    const char* security = "auto";  // VMess body cipher
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string caseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// The outbound the client's builders would write for this server.
ordered_json outboundFor(const Case& c, int port) {
    bool vless = c.protocol == V2RayOptions::Protocol::Vless;
    ordered_json o = {{"type", vless ? "vless" : "vmess"}, {"tag", "proxy"}, {"server", "127.0.0.1"},
                      {"server_port", port}, {"uuid", kUUID}};
    if (!vless) o["security"] = c.security;
    if (c.network == V2RayOptions::Network::Ws)
        o["transport"] = {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "proxy.tunvora.test"}}}};
    if (c.network == V2RayOptions::Network::HttpHeader)
        o["transport"] = {{"type", "http"}, {"path", "/"}, {"headers", {{"Host", "proxy.tunvora.test"}}}};
    if (c.tls) o["tls"] = {{"enabled", true}, {"server_name", "proxy.tunvora.test"}};
    return o;
}

V2RayOptions serverFor(const Case& c) {
    V2RayOptions o;
    o.protocol = c.protocol;
    o.network = c.network;
    o.path = c.network == V2RayOptions::Network::Ws ? "/ws" : "/";
    o.host = "proxy.tunvora.test";
    if (c.tls) {
        o.certFile = testutil::Fixture("core/server.pem");
        o.keyFile = testutil::Fixture("core/server.key");
    }
    return o;
}

std::map<std::string, std::string> caEnv() { return {{"SSL_CERT_FILE", testutil::Fixture("core/ca.pem")}}; }

class CoreThroughV2Ray : public testing::TestWithParam<Case> {};

TEST_P(CoreThroughV2Ray, PagesAndLargeBodyThroughBothListeners) {
    const Case& c = GetParam();
    HttpSink sink;
    V2RayServer server(serverFor(c));
    int socks = FreePort(), http = FreePort();
    CoreProcess core(coretest::ProxyDocument(socks, http, outboundFor(c, server.port())), {socks, http}, caEnv());

    for (Via via : {Via::Socks5, Via::Socks4a, Via::HttpProxy, Via::HttpConnect}) {
        auto r = Fetch(sink.url("/page"), via, via == Via::HttpProxy || via == Via::HttpConnect ? http : socks);
        ASSERT_EQ(r.curlCode, 0) << r.error << "\ncore:\n" << core.log() << "\nv2ray:\n" << server.log();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, HttpSink::kPage);
    }
    for (auto [via, port] : {std::pair{Via::Socks5, socks}, std::pair{Via::HttpProxy, http}}) {
        auto r = Fetch(sink.url("/big"), via, port, true, 120000);
        ASSERT_EQ(r.curlCode, 0) << r.error << "\n" << core.log();
        EXPECT_EQ(r.size, 50ull << 20);
        EXPECT_TRUE(r.intact);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transports, CoreThroughV2Ray,
    testing::Values(Case{"VlessTcp", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Tcp, false},
                    Case{"VlessWs", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Ws, false},
                    Case{"VmessTcp", V2RayOptions::Protocol::Vmess, V2RayOptions::Network::Tcp, false},
                    Case{"VmessChacha", V2RayOptions::Protocol::Vmess, V2RayOptions::Network::Tcp, false,
                         "chacha20-poly1305"},
                    Case{"VmessWs", V2RayOptions::Protocol::Vmess, V2RayOptions::Network::Ws, false},
                    Case{"VmessHttpHeader", V2RayOptions::Protocol::Vmess, V2RayOptions::Network::HttpHeader, false},
                    Case{"VlessHttpHeader", V2RayOptions::Protocol::Vless, V2RayOptions::Network::HttpHeader, false},
                    Case{"VlessTls", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Tcp, true},
                    Case{"VlessWsTls", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Ws, true},
                    Case{"VmessWsTls", V2RayOptions::Protocol::Vmess, V2RayOptions::Network::Ws, true}),
    caseName);

// A wrong user id fails that connection; the same core keeps serving others
// (here the HTTP listener, routed to a second, correct outbound).
TEST(CoreFailures, WrongUUIDFailsOnlyThatConnection) {
    for (auto protocol : {V2RayOptions::Protocol::Vless, V2RayOptions::Protocol::Vmess}) {
        HttpSink sink(1 << 20);
        V2RayOptions so;
        so.protocol = protocol;
        V2RayServer server(so);
        Case c{"", protocol, V2RayOptions::Network::Tcp, false};
        int socks = FreePort(), http = FreePort();
        ordered_json bad = outboundFor(c, server.port());
        bad["uuid"] = "00000000-1111-2222-3333-444444444444";
        ordered_json good = outboundFor(c, server.port());
        good["tag"] = "good";
        auto doc = coretest::ProxyDocument(socks, http, bad);
        doc["outbounds"].push_back(good);
        doc["route"] = {{"rules", ordered_json::array({{{"inbound", {"http-in"}}, {"outbound", "good"}}})}};
        CoreProcess core(doc, {socks, http});

        auto failed = Fetch(sink.url("/page"), Via::Socks5, socks, false, 5000);
        EXPECT_NE(failed.curlCode, 0);
        EXPECT_NE(failed.body, HttpSink::kPage);
        for (int i = 0; i < 3; ++i) {
            auto ok = Fetch(sink.url("/big"), Via::HttpProxy, http, true);
            ASSERT_EQ(ok.curlCode, 0) << ok.error << "\n" << core.log();
            EXPECT_TRUE(ok.intact);
            EXPECT_EQ(ok.size, 1u << 20);
        }
    }
}

TEST(CoreFailures, UntrustedCertificateIsRefusedUnlessInsecure) {
    HttpSink sink;
    Case c{"", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Tcp, true};
    V2RayServer server(serverFor(c));
    int socks = FreePort(), http = FreePort();
    // No SSL_CERT_FILE: the test CA is unknown to the system store.
    CoreProcess strict(coretest::ProxyDocument(socks, http, outboundFor(c, server.port())), {socks, http});
    auto r = Fetch(sink.url("/page"), Via::Socks5, socks, false, 20000);
    EXPECT_NE(r.curlCode, 0);
    EXPECT_NE(strict.log().find("ERROR"), std::string::npos) << strict.log();

    // A name the certificate does not carry fails even with the CA trusted.
    int socks2 = FreePort(), http2 = FreePort();
    auto wrongName = outboundFor(c, server.port());
    wrongName["tls"]["server_name"] = "other.example";
    CoreProcess named(coretest::ProxyDocument(socks2, http2, wrongName), {socks2, http2}, caEnv());
    EXPECT_NE(Fetch(sink.url("/page"), Via::Socks5, socks2, false, 20000).curlCode, 0);

    int socks3 = FreePort(), http3 = FreePort();
    auto insecure = outboundFor(c, server.port());
    insecure["tls"]["insecure"] = true;
    CoreProcess lax(coretest::ProxyDocument(socks3, http3, insecure), {socks3, http3});
    auto ok = Fetch(sink.url("/page"), Via::Socks5, socks3);
    EXPECT_EQ(ok.curlCode, 0) << ok.error << lax.log();
    EXPECT_EQ(ok.body, HttpSink::kPage);
}

}  // namespace

// Large uploads through tunnels: the bytes the server receives are the bytes sent.
TEST(CoreUploads, LargeBodyArrivesIntactThroughSocksAndConnect) {
    testutil::HttpServer web;
    web.server.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
        uint64_t sum = 0;
        for (unsigned char ch : req.body) sum = sum * 131 + ch;
        res.set_content(std::to_string(req.body.size()) + ":" + std::to_string(sum), "text/plain");
    });
    web.start();
    testutil::TempDir dir;
    std::string body(24u << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(coretest::BigByte(i));
    uint64_t sum = 0;
    for (unsigned char ch : body) sum = sum * 131 + ch;
    testutil::WriteFile(dir.file("body"), body);
    const std::string want = std::to_string(body.size()) + ":" + std::to_string(sum);

    Case c{"VlessTcp", V2RayOptions::Protocol::Vless, V2RayOptions::Network::Tcp, false};
    V2RayServer server(serverFor(c));
    int socks = FreePort(), http = FreePort();
    CoreProcess core(coretest::ProxyDocument(socks, http, outboundFor(c, server.port())), {socks, http}, caEnv());

    for (std::vector<std::string> via : {std::vector<std::string>{"--socks5-hostname", "127.0.0.1:" + std::to_string(socks)},
                                         std::vector<std::string>{"-p", "-x", "http://127.0.0.1:" + std::to_string(http)}}) {
        std::vector<std::string> args{"-sS", "--max-time", "120", "--noproxy", "", "--data-binary", "@" + dir.file("body"),
                                      "-H", "Expect:", "-H", "Content-Type: application/octet-stream"};
        args.insert(args.end(), via.begin(), via.end());
        args.push_back(web.url() + "/upload");
        auto r = utils::RunCollect("/usr/bin/curl", args);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output, want) << via[0] << "\n" << core.log();
    }
}
