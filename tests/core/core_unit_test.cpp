// Pure pieces of the core: request parsers, the document reader, routing,
// the controller's secret check.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "config.h"
#include "controller.h"
#include "delay.h"
#include "http_parse.h"
#include "outbound.h"
#include "resolver.h"
#include "router.h"
#include "socks_parse.h"
#include "transport.h"

using namespace core;

namespace {

// Takes ints so that tables can mix numbers and characters without casts; each value is cut to its
// low byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v) out.push_back(static_cast<uint8_t>(b));
    return out;
}

TEST(SocksParse, Version5Requests) {
    // One request with its expected result. The refuse code is checked for every case, but host
    // and port only when the status is Ok.
    struct Case {
        const char* name;
        std::vector<uint8_t> in;
        socks::Parse status;
        std::string host;
        uint16_t port;
        uint8_t refuse;
    };
    // Version 5, command 1 (connect), a reserved zero, address type 3 (domain) and the name's
    // length, 11 for "example.com". The port follows as 0x01 0xbb, 443.
    auto domain = bytes({5, 1, 0, 3, 11});
    for (char c : std::string("example.com")) domain.push_back(static_cast<uint8_t>(c));
    domain.push_back(0x01);
    domain.push_back(0xbb);
    // Status and refuse code are separate results. A well-formed request with an unsupported
    // command is Ok with a refuse code, an unknown address type is an Error with one, and
    // malformed input is an Error with code 0. Ports are big-endian: 0x1f 0x90 is 8080.
    std::vector<Case> cases = {
        {"ipv4", bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), socks::Parse::Ok, "127.0.0.1", 8080, 0},
        {"ipv6", bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), socks::Parse::Ok,
         "2001:db8::1", 80, 0},
        {"domain", domain, socks::Parse::Ok, "example.com", 443, 0},
        {"udp associate refused", bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), socks::Parse::Ok, "0.0.0.0", 0,
         socks::kRepCommandNotSupported},
        {"bind refused", bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 1}), socks::Parse::Ok, "1.2.3.4", 1,
         socks::kRepCommandNotSupported},
        {"bad address type", bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 1}), socks::Parse::Error, "", 0,
         socks::kRepAddressNotSupported},
        {"empty domain", bytes({5, 1, 0, 3, 0, 0, 80}), socks::Parse::Error, "", 0, 0},
        {"nonzero reserved", bytes({5, 1, 1, 1, 1, 2, 3, 4, 0, 1}), socks::Parse::Error, "", 0, 0},
        {"binary domain", bytes({5, 1, 0, 3, 2, 0, 0xff, 0, 80}), socks::Parse::Error, "", 0, 0},
        {"NUL inside an IP-looking domain", [] {
             auto b = bytes({5, 1, 0, 3, 18});
             // The explicit length 18 keeps what follows the zero byte: 9 characters, the NUL,
             // then 8 more. Read as a C string, the name would pass for 127.0.0.1.
             for (char c : std::string("127.0.0.1\0.example", 18)) b.push_back(static_cast<uint8_t>(c));
             b.insert(b.end(), {0, 80});
             return b;
         }(), socks::Parse::Error, "", 0, 0},
    };
    for (const auto& c : cases) {
        auto r = socks::ParseRequest5(c.in);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.refuseCode, c.refuse) << c.name;
        if (c.status == socks::Parse::Ok) {
            EXPECT_EQ(r.target.host, c.host) << c.name;
            EXPECT_EQ(r.target.port, c.port) << c.name;
            // The inputs carry no trailing bytes, so a complete request uses up its whole input.
            EXPECT_EQ(r.consumed, c.in.size()) << c.name;
            // Every proper prefix asks for more.
            for (std::size_t n = 0; n < c.in.size(); ++n)
                EXPECT_EQ(socks::ParseRequest5({c.in.data(), n}).status, socks::Parse::NeedMore) << c.name << n;
        }
    }
}

TEST(SocksParse, GreetingAndVersion4) {
    // Two methods are offered, 2 and 0; method 0, no authentication, has to be found even when it
    // is not first.
    EXPECT_TRUE(socks::ParseGreeting(bytes({5, 2, 2, 0})).noAuthOffered);
    auto userOnly = socks::ParseGreeting(bytes({5, 1, 2}));
    // An offer without method 0 is still well formed, so the status alone does not tell whether
    // the client can be served without authentication.
    EXPECT_EQ(userOnly.status, socks::Parse::Ok);
    EXPECT_FALSE(userOnly.noAuthOffered);
    // Three methods are announced but only one is there, so more input could complete it. A count
    // of zero, below, can never become valid.
    EXPECT_EQ(socks::ParseGreeting(bytes({5, 3, 0})).status, socks::Parse::NeedMore);
    EXPECT_EQ(socks::ParseGreeting(bytes({5, 0})).status, socks::Parse::Error);

    // Version 4, command 1, port 80, the address, then the user id "u" closed by a zero byte. That
    // makes 10 bytes, and the "x" is left over.
    auto v4 = bytes({4, 1, 0, 80, 10, 0, 0, 1, 'u', 0, 'x'});
    auto r = socks::ParseRequest4(v4);
    EXPECT_EQ(r.status, socks::Parse::Ok);
    EXPECT_EQ(r.target.text(), "10.0.0.1:80");
    EXPECT_EQ(r.consumed, 10u);  // the trailing byte is payload

    // An address of the form 0.0.0.x with x not zero marks version 4a: the host name follows the
    // user id, which is empty here, and has its own closing zero. The port 1, 0xbb is 443.
    auto v4a = bytes({4, 1, 1, 0xbb, 0, 0, 0, 7, 0, 'h', 'o', 's', 't', '.', 'a', 0});
    r = socks::ParseRequest4(v4a);
    EXPECT_EQ(r.status, socks::Parse::Ok);
    EXPECT_EQ(r.target.text(), "host.a:443");
    // Without the closing zero the name might still go on.
    EXPECT_EQ(socks::ParseRequest4({v4a.data(), v4a.size() - 1}).status, socks::Parse::NeedMore);
    EXPECT_NE(socks::ParseRequest4(bytes({4, 2, 0, 80, 1, 1, 1, 1, 0})).refuseCode, 0);
    std::vector<uint8_t> longUser = bytes({4, 1, 0, 80, 1, 1, 1, 1});
    // After the 8 fixed bytes come 392 letters and no closing zero. The parser must give up on
    // such a user id instead of asking for more without limit.
    longUser.resize(400, 'a');
    EXPECT_EQ(socks::ParseRequest4(longUser).status, socks::Parse::Error);
}

TEST(HttpParse, ProxyRequests) {
    auto r = http::ParseRequestHead(
        "GET http://example.com:8080/a/b?q=1#frag HTTP/1.1\r\nHost: example.com:8080\r\nProxy-Connection: keep-alive\r\n"
        "Connection: keep-alive, X-Private\r\nX-Private: 1\r\nProxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\nBODY");
    ASSERT_EQ(r.status, http::Parse::Ok) << r.error;
    EXPECT_EQ(r.consumed, r.consumed);
    auto pt = http::ProxyTargetOf(r.value);
    ASSERT_TRUE(pt) << pt.error;
    EXPECT_EQ(pt->target.text(), "example.com:8080");
    EXPECT_EQ(pt->path, "/a/b?q=1");
    // The absolute URL shrinks to path and query, without the fragment. The proxy's own headers
    // go, and so does X-Private, because the Connection header names it as meant for this hop
    // only.
    EXPECT_EQ(http::ForwardHead(r.value, *pt),
              "GET /a/b?q=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\n\r\n");

    // With no Host header the forwarded head takes it from the URL, and the client's wish to close
    // is passed on as a plain Connection header.
    auto closing = http::ParseRequestHead("GET http://h.test/x HTTP/1.1\r\nProxy-Connection: close\r\n\r\n");
    EXPECT_EQ(http::ForwardHead(closing.value, *http::ProxyTargetOf(closing.value)),
              "GET /x HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n");

    auto c = http::ParseRequestHead("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(c.status, http::Parse::Ok);
    auto cpt = http::ProxyTargetOf(c.value);
    ASSERT_TRUE(cpt);
    // The brackets only separate the IPv6 address from the port; the target holds the bare
    // address.
    EXPECT_EQ(cpt->target.host, "2001:db8::1");
    EXPECT_EQ(cpt->target.port, 443);

    auto noHost = http::ParseRequestHead("GET http://h.test HTTP/1.0\r\n\r\n");
    ASSERT_EQ(noHost.status, http::Parse::Ok);
    auto npt = http::ProxyTargetOf(noHost.value);
    // A URL without a path becomes "/", and the request keeps its version, HTTP/1.0.
    EXPECT_EQ(http::ForwardHead(noHost.value, *npt), "GET / HTTP/1.0\r\nHost: h.test\r\n\r\n");

    // Tells two stages of refusal apart: heads that ParseRequestHead rejects, and heads it accepts
    // but ProxyTargetOf cannot use.
    struct Bad {
        const char* head;
        bool parses;  // the head is well formed but the target is not usable
    };
    // Unusable targets are a relative path, an https URL, a URL with user information, and a
    // CONNECT whose port is missing or 0.
    for (auto b : {Bad{"GET /relative HTTP/1.1\r\n\r\n", true}, Bad{"GET https://x/ HTTP/1.1\r\n\r\n", true},
                   Bad{"CONNECT host HTTP/1.1\r\n\r\n", true}, Bad{"CONNECT host:0 HTTP/1.1\r\n\r\n", true},
                   Bad{"GET http://u:p@h/ HTTP/1.1\r\n\r\n", true}, Bad{"GET http://h/ HTTP/2.0\r\n\r\n", false},
                   Bad{"GET http://h/ HTTP/1.1\r\n folded\r\n\r\n", false},
                   Bad{"GET http://h/ HTTP/1.1\r\nBad Name: x\r\n\r\n", false}, Bad{"\x05\x01\x00", false},
                   // No blank line would ever come: refused without waiting for one.
                   Bad{"GET /\r\n", false}, Bad{"GET http://h/ HTTP/1.1\nHost: h\n\n", false},
                   Bad{"GET http://h/ HTTP/1.1\r\nHost: h\n", false}}) {
        auto p = http::ParseRequestHead(b.head);
        if (!b.parses) {
            EXPECT_EQ(p.status, http::Parse::Error) << b.head;
            continue;
        }
        ASSERT_EQ(p.status, http::Parse::Ok) << b.head;
        EXPECT_FALSE(http::ProxyTargetOf(p.value)) << b.head;
    }
    // An unfinished header line can still be completed, so this is no error yet, unlike the bare
    // line feeds above.
    EXPECT_EQ(http::ParseRequestHead("GET http://h/ HTTP/1.1\r\nHost: h").status, http::Parse::NeedMore);
    // Bounds how much is buffered: once kMaxHead bytes hold no complete head, the answer is Error
    // and no longer NeedMore.
    EXPECT_EQ(http::ParseRequestHead(std::string(http::kMaxHead, 'A')).status, http::Parse::Error);
}

TEST(HttpParse, BodyFraming) {
    // Puts the given header lines into a POST and returns what RequestBody makes of them. Each
    // line must bring its own line end, since only the closing blank line is added.
    auto body = [](const std::string& headers) {
        auto r = http::ParseRequestHead("POST http://h/ HTTP/1.1\r\n" + headers + "\r\n");
        EXPECT_EQ(r.status, http::Parse::Ok);
        return http::RequestBody(r.value);
    };
    // A request without length headers has no body, even a POST.
    EXPECT_EQ(body("")->kind, http::Body::None);
    EXPECT_EQ(body("Content-Length: 12\r\n")->length, 12u);
    EXPECT_EQ(body("Transfer-Encoding: gzip, chunked\r\n")->kind, http::Body::Chunked);
    // Where the body ends must be beyond doubt. Both framings together, two different lengths, a
    // negative length, or a transfer coding that does not end in chunked are all refused, since
    // another reader might find the next request at a different place.
    EXPECT_FALSE(body("Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"));
    EXPECT_FALSE(body("Content-Length: 1\r\nContent-Length: 2\r\n"));
    EXPECT_FALSE(body("Content-Length: -1\r\n"));
    EXPECT_FALSE(body("Transfer-Encoding: gzip\r\n"));
}

TEST(HttpParse, ChunkedBodyEnd) {
    struct Case {
        std::string body;  // followed by "NEXT", which is not part of it
        bool ok;
    };
    // Sizes are hexadecimal: 1A announces the 26 letters after it, and the extension behind the
    // semicolon is skipped. The bad bodies have a size that is no number, data longer than its
    // size, and a size of too many digits.
    for (const auto& c : {Case{"0\r\n\r\n", true}, Case{"5\r\nhello\r\n1A;ext=1\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", true},
                          Case{"3\r\nabc\r\n0\r\nTrailer: t\r\n\r\n", true}, Case{"x\r\n", false},
                          Case{"3\r\nabcd\r\n", false}, Case{"fffffffffffffffff\r\n", false}}) {
        std::string all = c.body + "NEXT";
        // Cuts the body at every position, including before the first and after the last byte, so
        // the scanner has to carry its state across feeds even inside a size line or a line end.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            http::ChunkedScanner s;
            std::size_t used = s.feed(std::string_view(all).substr(0, cut));
            // A finished or failed scanner is not fed again. When the cut falls at the end of a
            // good body, it is already done and never sees "NEXT".
            if (!s.done() && !s.failed()) used += s.feed(std::string_view(all).substr(cut));
            EXPECT_EQ(s.done(), c.ok) << c.body << " cut " << cut;
            EXPECT_EQ(s.failed(), !c.ok) << c.body << " cut " << cut;
            if (c.ok) {
                // The counts of both feeds add up to the body alone, so a caller knows where the
                // next request starts.
                EXPECT_EQ(used, c.body.size()) << c.body << " cut " << cut;
            }
        }
    }
}

// When the answers to pipelined requests are all through, fed whole or a
// byte at a time.
TEST(HttpParse, ResponseFraming) {
    // An exchange and the two verdicts after it: idle means that no answer is outstanding,
    // completeAtEnd that the connection could close here without cutting an answer short.
    struct Case {
        const char* name;
        std::vector<bool> head;  // the requests sent: HEAD or not
        std::string answers;
        bool idle, completeAtEnd;
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    // The verdicts differ for a body without a length: it runs until the connection closes, so the
    // framer is never idle, yet an end there is complete. An interim 100 does not use up a
    // request, and the HEAD answer's length of 99 announces no bytes. An unrequested answer and
    // garbage make both verdicts false.
    const Case cases[] = {
        {"two sized answers", {false, false}, ok + ok, true, true},
        {"second answer owed", {false, false}, ok, false, false},
        {"body cut short", {false}, ok.substr(0, ok.size() - 1), false, false},
        {"chunked, then interim and sized", {false, false},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "HTTP/1.1 100 Continue\r\n\r\n" + ok, true, true},
        {"HEAD and 204 carry no body", {true, false},
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true, true},
        {"ends with the stream", {false}, "HTTP/1.0 200 OK\r\n\r\nall of it", false, true},
        {"an answer nobody asked for", {}, ok, false, false},
        {"not HTTP", {false}, "garbage\r\n\r\n", false, false},
    };
    for (const auto& c : cases) {
        for (bool bytewise : {false, true}) {
            http::ResponseFramer f;
            // Requests are announced in the order sent and before their answers, because whether
            // an answer has a body depends on the request it belongs to.
            for (bool h : c.head) f.expect(h);
            if (bytewise) {
                for (char ch : c.answers) f.feed({&ch, 1});
            } else {
                f.feed(c.answers);
            }
            EXPECT_EQ(f.idle(), c.idle) << c.name << (bytewise ? " (bytewise)" : "");
            EXPECT_EQ(f.completeAtEnd(), c.completeAtEnd) << c.name << (bytewise ? " (bytewise)" : "");
        }
    }
}

TEST(HttpParse, Responses) {
    auto r = http::ParseResponseHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nxx");
    ASSERT_EQ(r.status, http::Parse::Ok);
    EXPECT_EQ(r.value.status, 101);
    // The two bytes "xx" behind the blank line belong to the upgraded stream and must not count as
    // head.
    EXPECT_EQ(r.consumed + 2, std::string_view("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\nxx").size());
    EXPECT_EQ(http::ParseResponseHead("SSH-2.0-x\r\n").status, http::Parse::Error);
    // The RFC 6455 example key.
    EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The UUID mixes upper and lower case digits; its first and last bytes, b8 and 11, are checked
// below.
const char* kProxyDoc = R"({
  "log": {"level": "info"},
  "inbounds": [
    {"type": "socks", "listen": "127.0.0.1", "listen_port": 1080, "tag": "socks-in"},
    {"type": "http", "listen": "127.0.0.1", "listen_port": 1081, "tag": "http-in"}
  ],
  "outbounds": [
    {"type": "vmess", "tag": "proxy", "server": "vpn.example", "server_port": 443,
     "uuid": "B831381D-6324-4d53-ad4f-8cda48b30811", "security": "auto",
     "transport": {"type": "ws", "path": "/path", "headers": {"Host": "cdn.example"}},
     "tls": {"enabled": true, "server_name": "sni.example"}},
    {"type": "direct", "tag": "direct"}
  ],
  "experimental": {"clash_api": {"external_controller": "127.0.0.1:9090", "secret": "abc"}}
})";

TEST(Config, ReadsTheClientsProxyDocument) {
    auto cfg = ParseConfig(kProxyDoc);
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_EQ(cfg->inbounds.size(), 2u);
    EXPECT_EQ(cfg->inbounds[1].tag, "http-in");
    EXPECT_EQ(cfg->inbounds[1].listenPort, 1081);
    const Outbound& o = cfg->outbounds[0];
    EXPECT_EQ(o.type, "vmess");
    EXPECT_EQ(o.uuid[0], 0xb8);
    EXPECT_EQ(o.uuid[15], 0x11);
    ASSERT_TRUE(o.transport);
    EXPECT_EQ(o.transport->path, "/path");
    EXPECT_EQ(o.transport->headers.at("Host"), "cdn.example");
    EXPECT_TRUE(o.tls.enabled);
    EXPECT_EQ(o.tls.serverName, "sni.example");
    ASSERT_TRUE(cfg->controller);
    // The controller's single "address:port" string is split up, while inbounds give the port as a
    // field of its own.
    EXPECT_EQ(cfg->controller->port, 9090);
    EXPECT_EQ(cfg->controller->secret, "abc");

    // Refused are broken JSON, a top level that is no object, outbounds that are no list, and an
    // outbound without a tag beside an empty inbound list.
    for (const char* bad : {"{", "[]", R"({"outbounds": {}})", R"({"inbounds": [], "outbounds": [{"type":"direct"}]})"})
        EXPECT_FALSE(ParseConfig(bad)) << bad;
    // The last character, g, is no hexadecimal digit.
    EXPECT_FALSE(ParseUUID("b831381d-6324-4d53-ad4f-8cda48b3081g"));
    // Still 36 characters, but the first hyphen is missing and a digit was added at the end, so
    // checking the length alone would not catch it.
    EXPECT_FALSE(ParseUUID("b831381d6324-4d53-ad4f-8cda48b308111"));
}

TEST(Config, ReadsTheTunDocumentForTheTunInbound) {
    auto cfg = ParseConfig(R"({
      "inbounds": [
        {"type": "socks", "listen": "127.0.0.1", "listen_port": 1080, "tag": "socks-in"},
        {"type": "tun", "tag": "tun-in", "interface_name": "singbox_tun", "mtu": 9000,
         "address": ["172.18.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true, "stack": "system", "sniff": true}],
      "outbounds": [{"type": "direct", "tag": "proxy"}, {"type": "direct", "tag": "direct"}],
      "route": {"auto_detect_interface": true, "final": "proxy", "default_domain_resolver": "bootstrap",
                "rules": [{"inbound": ["tun-in"], "port": [53], "action": "hijack-dns"},
                          {"inbound": ["tun-in"], "process_name": ["firefox.exe"], "outbound": "proxy"}]},
      "dns": {"final": "remote", "independent_cache": true, "strategy": "prefer_ipv4",
              "servers": [{"server": "8.8.8.8", "tag": "bootstrap", "type": "udp"},
                          {"detour": "proxy", "domain_resolver": "bootstrap", "server": "8.8.8.8", "tag": "remote",
                           "type": "tcp"}]}})");
    ASSERT_TRUE(cfg) << cfg.error();
    // The tun entry is collected in a list of its own, though the document keeps it in the same
    // array as the socks inbound.
    ASSERT_EQ(cfg->tun.size(), 1u);
    EXPECT_EQ(cfg->tun[0].tag, "tun-in");
    EXPECT_EQ(cfg->tun[0].interfaceName, "singbox_tun");
    EXPECT_EQ(cfg->tun[0].address.size(), 2u);
    EXPECT_TRUE(cfg->tun[0].autoRoute);
    // The document does not mention strict routing, so this is the default.
    EXPECT_FALSE(cfg->tun[0].strictRoute);
    // Records where the tun entry stood in the document: index 1, after the socks inbound.
    EXPECT_EQ(cfg->tunPath, "inbounds[1]");
    ASSERT_TRUE(cfg->dns);
    ASSERT_EQ(cfg->dns->servers.size(), 2u);
    EXPECT_EQ(cfg->dns->servers[1].detour, "proxy");
    EXPECT_EQ(cfg->dns->servers[1].domainResolver, "bootstrap");
    // No port is given in the document; 53 is filled in.
    EXPECT_EQ(cfg->dns->servers[1].port, 53);
    EXPECT_EQ(cfg->dns->final, "remote");
    EXPECT_EQ(cfg->route->rules[1].processName, std::vector<std::string>{"firefox.exe"});
    EXPECT_EQ(cfg->route->defaultDomainResolver, "bootstrap");
}

TEST(Router, RulesInOrderThenFinal) {
    // Decisions name an outbound by its position in this list: 0 is proxy, 1 direct, 2 block.
    std::vector<Outbound> outs(3);
    outs[0].tag = "proxy";
    outs[1].tag = "direct";
    outs[2].tag = "block";
    Route route;
    RouteRule byInbound;
    byInbound.inbound = {"http-in"};
    byInbound.outbound = "direct";
    // A rule may hold ranges of both address families, and one match is enough. Its action
    // rejects, so it needs no outbound.
    RouteRule byCIDR;
    byCIDR.ipCIDR = {*ParseCIDR("10.0.0.0/8"), *ParseCIDR("fd00::/8")};
    byCIDR.action = "reject";
    // Conditions of different kinds must all hold: the name, compared without regard to case, and
    // the port.
    RouteRule byDomain;
    byDomain.domain = {"Example.COM"};
    byDomain.port = {443};
    byDomain.outbound = "block";
    // None of the calls below passes a process name, so this rule must not match; if a missing
    // name counted as a match, example.com on port 80 would go to direct.
    RouteRule byProcess;
    byProcess.processName = {"curl"};
    byProcess.outbound = "direct";
    route.rules = {byInbound, byCIDR, byDomain, byProcess};
    Router r(outs, route);
    EXPECT_EQ(r.decide("http-in", {"1.1.1.1", 80}).outbound, 1u);
    EXPECT_TRUE(r.decide("socks-in", {"10.2.3.4", 80}).reject);
    EXPECT_TRUE(r.decide("socks-in", {"fd12::1", 80}).reject);
    EXPECT_FALSE(r.decide("socks-in", {"11.2.3.4", 80}).reject);
    EXPECT_EQ(r.decide("socks-in", {"example.com", 443}).outbound, 2u);
    // The name matches but the port does not. With no rule left and no final set, the first
    // outbound is taken.
    EXPECT_EQ(r.decide("socks-in", {"example.com", 80}).outbound, 0u);
    route.final = "direct";
    EXPECT_EQ(Router(outs, route).decide("socks-in", {"x.test", 1}).outbound, 1u);
    // Without any route section the first outbound is the default as well.
    EXPECT_EQ(Router(outs, std::nullopt).decide("socks-in", {"x.test", 1}).outbound, 0u);
}

TEST(Controller, SecretCheck) {
    // An empty secret switches the check off, so a request without the header passes.
    EXPECT_TRUE(Authorized("", ""));
    EXPECT_TRUE(Authorized("Bearer abc", "abc"));
    // The scheme word is compared without regard to case.
    EXPECT_TRUE(Authorized("bearer abc", "abc"));
    EXPECT_FALSE(Authorized("", "abc"));
    EXPECT_FALSE(Authorized("Bearer abd", "abc"));
    // A token that is only the beginning of the secret fails, and so does one that continues past
    // it.
    EXPECT_FALSE(Authorized("Bearer ab", "abc"));
    EXPECT_FALSE(Authorized("Bearer abcd", "abc"));
    EXPECT_FALSE(Authorized("Basic abc", "abc"));
}

TEST(Controller, DelayProbeAddressesAndQueries) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        uint16_t port;
        const char* path;
    };
    // A missing port becomes 80 and a missing path "/", which is also put before a bare query;
    // fragments are dropped. Refused are https, user information, ports outside 1 to 65535, an
    // empty host, a space in the path and an unclosed bracket.
    const Case cases[] = {
        {"http://127.0.0.1:8080/generate_204", "127.0.0.1", 8080, "/generate_204"},
        {"http://probe.example", "probe.example", 80, "/"},
        {"http://probe.example?x=1#frag", "probe.example", 80, "/?x=1"},
        {"http://[::1]:81/a", "::1", 81, "/a"},
        {"https://probe.example/", nullptr, 0, nullptr},
        {"http://user@probe.example/", nullptr, 0, nullptr},
        {"http://probe.example:0/", nullptr, 0, nullptr},
        {"http://probe.example:65536/", nullptr, 0, nullptr},
        {"http://:80/", nullptr, 0, nullptr},
        {"http://probe.example/a b", nullptr, 0, nullptr},
        {"http://[::1/", nullptr, 0, nullptr},
    };
    for (const Case& c : cases) {
        auto p = ParseProbeURL(c.url);
        // Refused cases have no result to look at, and their null host and path must not reach the
        // comparisons below.
        if (!c.host) {
            EXPECT_FALSE(p) << c.url;
            continue;
        }
        ASSERT_TRUE(p) << c.url << ": " << p.error();
        EXPECT_EQ(p->host, c.host) << c.url;
        EXPECT_EQ(p->port, c.port) << c.url;
        EXPECT_EQ(p->path, c.path) << c.url;
    }
    // The query is split into pairs before the value is decoded, so the encoded colon and slashes
    // come back as part of it.
    EXPECT_EQ(QueryValue("timeout=5000&url=http%3A%2F%2Fa.test%2F204", "url"), "http://a.test/204");
    EXPECT_EQ(QueryValue("url=a+b&timeout=1", "timeout"), "1");
    // In a query value a plus sign means a space; PercentDecode, checked last, leaves it alone.
    EXPECT_EQ(QueryValue("url=a+b", "url"), "a b");
    // An escape with wrong or missing digits makes the whole value absent instead of passing it on
    // half decoded.
    EXPECT_EQ(QueryValue("url=%zz", "url"), std::nullopt);
    EXPECT_EQ(QueryValue("url=%4", "url"), std::nullopt);
    // The name must match in full; "urlx" only begins with it.
    EXPECT_EQ(QueryValue("urlx=1", "url"), std::nullopt);
    EXPECT_EQ(PercentDecode("a+b%2Fc"), "a+b/c");
}

TEST(Vless, RequestHeader) {
    UUID id{};
    for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i);
    auto h = VlessRequestHeader(id, {"example.com", 443});
    std::string want("\x00", 1);
    for (int i = 0; i < 16; ++i) want.push_back(static_cast<char>(i));
    // After version and id come an add-on length of 0, command 1, the port 0x01bb (443), address
    // type 2 for a domain and its length 0x0b, 11. The size 6 is given because the string starts
    // with a zero byte.
    want += std::string("\x00\x01\x01\xbb\x02\x0b", 6) + "example.com";
    EXPECT_EQ(h, want);
    auto v6 = VlessRequestHeader(id, {"::1", 80});
    // An IPv6 address has a fixed 16 bytes and no length byte, which makes 38 in all.
    EXPECT_EQ(v6.size(), 1 + 16 + 1 + 1 + 2 + 1 + 16u);
    // The address type sits behind version, id, add-on length, command and port: 1 + 16 + 1 + 1 +
    // 2 = 21.
    EXPECT_EQ(v6[21], 3);
}

TEST(HostResolver, HostsFileLines) {
    // Covers a commented-out line, words after a hash sign, a line that does not start with an
    // address, and an entry repeated for the same name.
    const char* text =
        "127.0.0.1\tlocalhost\n"
        "# 10.0.0.9 commented.example\n"
        "10.0.0.1 a.example b.example # trailing words\n"
        "not-an-ip c.example\n"
        "fd00::1 A.EXAMPLE\n"
        "10.0.0.1 a.example\n";
    struct Case {
        const char* host;
        std::vector<std::string> want;
    } cases[] = {
        {"a.example", {"10.0.0.1", "fd00::1"}},  // case folded, each address once
        {"b.example.", {"10.0.0.1"}},            // a trailing dot is the same name
        {"commented.example", {}},
        {"c.example", {}},
        {"words", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& a : HostsFileAddresses(text, c.host)) got.push_back(a.to_string());
        // Compares whole lists, so the order of the file counts too: the IPv4 line comes before
        // the IPv6 one.
        EXPECT_EQ(got, c.want) << c.host;
    }
}

// The cache keeps an answer for its TTL only, and not at all without one;
// a failed lookup is an error for the caller, not a hang.
TEST(HostResolver, KeepsAnswersForTheirTTL) {
    // Atomic, so the count holds whichever thread the resolver runs the lookup on.
    std::atomic<int> calls{0};
    HostLookupFn lookup = [&](const std::string& host) {
        ++calls;
        // The failure carries a TTL of 60 s, yet the test expects it to be looked up again: errors
        // are not cached.
        if (host == "none.example") return HostLookup{{}, std::chrono::seconds(60), "not found"};
        // Three lifetimes by name: 1 s for "short.example", 0 for "never.example", and 60 s for
        // the rest.
        auto ttl = std::chrono::seconds(host == "short.example" ? 1 : host == "never.example" ? 0 : 60);
        return HostLookup{{asio::ip::make_address("192.0.2.1")}, ttl, {}};
    };
    asio::io_context io;
    HostResolver resolver(io.get_executor(), lookup);
    // Resolves one name and waits for the outcome. All calls share the resolver and its cache, so
    // their order matters to the counts below.
    auto ask = [&](const std::string& host) {
        std::string result;
        // Detached, the coroutine reports only through the captured string, so it must have
        // finished before ask returns; io.run sees to that.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    auto a = co_await resolver.resolve(host);
                    result = a.front().to_string();
                } catch (const asio::system_error& e) {
                    result = e.code() == asio::error::host_not_found ? "not found" : e.what();
                }
            },
            asio::detached);
        // A context that has run out of work stays stopped; without the restart, the second and
        // later calls would return before their coroutine ran.
        io.restart();
        io.run();
        return result;
    };
    EXPECT_EQ(ask("long.example"), "192.0.2.1");
    EXPECT_EQ(ask("long.example"), "192.0.2.1");
    // The second question was answered from the cache.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ask("never.example"), "192.0.2.1");
    EXPECT_EQ(ask("never.example"), "192.0.2.1");
    // A TTL of 0 is never kept, so both questions reached the lookup: 1 + 2 = 3.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(ask("none.example"), "not found");
    EXPECT_EQ(ask("none.example"), "not found");
    // Both failures were looked up: 3 + 2 = 5.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(ask("short.example"), "192.0.2.1");
    // Outlasts the TTL of 1 s, so the answer has expired and the next question needs a lookup of
    // its own, which brings the count to 7.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(ask("short.example"), "192.0.2.1");
    EXPECT_EQ(calls, 7);
}

}  // namespace
