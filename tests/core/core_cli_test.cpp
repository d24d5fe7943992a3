// The core's command line: document errors, signals, listeners in use.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <functional>

#include "core_harness.h"
#include "utils/context.h"
#include "utils/process.h"
#include "v2ray.h"

using coretest::CorePath;
using nlohmann::ordered_json;
using testutil::FreePort;

namespace {

ordered_json vlessOut() {
    return {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 443},
            {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
}

utils::RunOutput run(const std::vector<std::string>& args) {
    auto r = utils::RunCollect(CorePath(), args);
    EXPECT_TRUE(r.has_value());
    return *r;
}

// The TUN document of the client (full-TUN mode with the DNS fallback).
ordered_json tunDocument() {
    auto doc = coretest::ProxyDocument(1080, 1081, vlessOut(), 9090, "s");
    doc["inbounds"].push_back({{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "singbox_tun"}, {"mtu", 9000},
                               {"address", {"172.18.0.1/30", "fdfe:dcba:9876::1/126"}}, {"auto_route", true},
                               {"stack", "system"}, {"sniff", true}});
    doc["route"] = {{"auto_detect_interface", true},
                    {"final", "proxy"},
                    {"default_domain_resolver", "bootstrap"},
                    {"rules",
                     {{{"inbound", {"tun-in"}}, {"port", {53}}, {"action", "hijack-dns"}},
                      {{"network", {"udp"}}, {"port", {135, 137, 138, 139, 5353}}, {"action", "reject"}},
                      {{"ip_cidr", {"224.0.0.0/3", "ff00::/8"}}, {"action", "reject"}},
                      {{"inbound", {"tun-in"}}, {"process_name", {"firefox.exe"}}, {"outbound", "proxy"}},
                      {{"inbound", {"tun-in"}}, {"outbound", "direct"}}}}};
    doc["dns"] = {{"final", "remote"},
                  {"independent_cache", true},
                  {"servers",
                   {{{"server", "8.8.8.8"}, {"tag", "bootstrap"}, {"type", "udp"}},
                    {{"detour", "proxy"}, {"domain_resolver", "bootstrap"}, {"server", "8.8.8.8"}, {"tag", "remote"},
                     {"type", "tcp"}}}},
                  {"strategy", "prefer_ipv4"}};
    return doc;
}

struct BadDoc {
    const char* name;
    std::function<void(ordered_json&)> mutate;
    const char* expected;  // the start of the message after "config error: "
};

TEST(CoreCli, MalformedDocumentsExitOneNamingThePath) {
    const BadDoc cases[] = {
        {"unknown key", [](ordered_json& d) { d["outbounds"][0]["colour"] = "red"; }, "outbounds[0].colour: unknown key"},
        {"unknown root key", [](ordered_json& d) { d["services"] = ordered_json::array(); }, "services: unknown key"},
        {"wrong type", [](ordered_json& d) { d["inbounds"][0]["listen_port"] = "1080"; },
         "inbounds[0].listen_port: expected integer, got string"},
        {"bad port", [](ordered_json& d) { d["outbounds"][0]["server_port"] = 70000; },
         "outbounds[0].server_port: must be 1-65535, got 70000"},
        {"port zero", [](ordered_json& d) { d["inbounds"][1]["listen_port"] = 0; },
         "inbounds[1].listen_port: must be 1-65535, got 0"},
        {"bad uuid", [](ordered_json& d) { d["outbounds"][0]["uuid"] = "not-a-uuid"; },
         "outbounds[0].uuid: invalid UUID \"not-a-uuid\""},
        {"missing outbound", [](ordered_json& d) { d["outbounds"] = ordered_json::array(); },
         "outbounds: at least one outbound is required"},
        {"missing server", [](ordered_json& d) { d["outbounds"][0].erase("server"); },
         "outbounds[0].server: missing required key"},
        {"bad transport", [](ordered_json& d) { d["outbounds"][0]["transport"] = {{"type", "grpc"}}; },
         "outbounds[0].transport.type: unsupported value \"grpc\""},
        {"NUL in a transport header name", [](ordered_json& d) {
             d["outbounds"][0]["transport"] = {{"type", "ws"}, {"headers", {{std::string("X-A\0B", 5), "v"}}}};
         }, "outbounds[0].transport.headers.X-A\\x00B: invalid header name"},
        {"tls wrong type", [](ordered_json& d) { d["outbounds"][0]["tls"] = {{"enabled", "yes"}}; },
         "outbounds[0].tls.enabled: expected boolean, got string"},
        {"bad controller", [](ordered_json& d) {
             d["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:99999"}}}};
         }, "experimental.clash_api.external_controller: port must be 1-65535, got 99999"},
        {"route to unknown outbound", [](ordered_json& d) { d["route"] = {{"final", "nowhere"}}; },
         "route.final: unknown outbound \"nowhere\""},
        {"tun address without a peer", [](ordered_json& d) {
             d = tunDocument();
             d["inbounds"][2]["address"][0] = "172.18.0.1/32";
         }, "inbounds[2].address[0]: prefix /32 leaves no room for a peer address"},
        {"tun document with a broken rule", [](ordered_json& d) {
             d = tunDocument();
             d["route"]["rules"][2]["ip_cidr"][0] = "224.0.0.0/33";
         }, "route.rules[2].ip_cidr[0]: invalid CIDR \"224.0.0.0/33\""},
        {"tun document with an unknown detour", [](ordered_json& d) {
             d = tunDocument();
             d["dns"]["servers"][1]["detour"] = "missing";
         }, "dns.servers[1].detour: unknown outbound \"missing\""},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        auto doc = coretest::ProxyDocument(FreePort(), FreePort(), vlessOut());
        c.mutate(doc);
        std::string file = dir.file("doc.json");
        testutil::WriteFile(file, doc.dump());
        for (const char* cmd : {"check", "run"}) {
            std::vector<std::string> args{cmd, "-c", file};
            if (std::string(cmd) == "run") args.push_back("--disable-color");
            auto out = run(args);
            EXPECT_EQ(out.status.text(), "exit status 1") << c.name << ": " << out.output;
            std::string want = std::string("config error: ") + c.expected;
            EXPECT_EQ(out.output.rfind(want, 0), 0u) << c.name << ": " << out.output;
            EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << c.name << ": " << out.output;
        }
    }
}

// Documents a hostile or broken writer could leave: each must give one short
// line naming where, quickly, within a memory cap (the core never aborts).
TEST(CoreCli, HostileDocumentsExitOneQuicklyWithOneShortLine) {
    testutil::TempDir dir;
    auto withOutbounds = [](std::size_t n) {
        std::string t = R"({"inbounds":[{"type":"socks","listen_port":1080}],"outbounds":[)";
        for (std::size_t i = 0; i < n; ++i) t += (i ? "," : "") + std::string(R"({"type":"direct","tag":"d)") + std::to_string(i) + "\"}";
        return t + R"(,{"type":"direct","tag":"d0"}]})";
    };
    auto ok = coretest::ProxyDocument(1080, 1081, vlessOut());
    auto with = [&](const std::function<void(ordered_json&)>& f) {
        auto d = ok;
        f(d);
        return d.dump();
    };
    std::string fifo = dir.file("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Raw {
        const char* name;
        std::string file;  // a path, or the text to write
        bool isPath;
        const char* expected;
    };
    const Raw cases[] = {
        {"syntax error", R"({"log": )", false, "log: invalid JSON"},
        {"huge exponent under an unknown key",
         R"({"inbounds":[{"type":"socks","listen_port":1080}],"outbounds":[{"type":"direct","x":1e400}]})", false,
         "outbounds[0].x: number out of range"},
        {"negative huge exponent", R"({"log":{"level":-1e400}})", false, "log.level: number out of range"},
        {"100,000-digit integer", R"({"outbounds":[0,)" + std::string(100000, '7') + "]}", false,
         "outbounds[1]: number out of range"},
        {"deep nesting", std::string(100000, '[') , false, "[0][0][0]"},
        {"control bytes in a key", with([](ordered_json& d) { d["outbounds"][0]["a\nb\x1b[31m"] = 1; }), false,
         "outbounds[0].a\\x0ab\\x1b[31m: unknown key"},
        {"long value", with([](ordered_json& d) { d["outbounds"][0]["uuid"] = std::string(1 << 20, 'u'); }), false,
         "outbounds[0].uuid: invalid UUID \"uuuu"},
        {"larger than the cap", "{\"log\":\"" + std::string(9 << 20, 'x') + "\"}", false, "read "},
        {"/dev/zero", "/dev/zero", true, "read /dev/zero: not a regular file"},
        {"a FIFO with no writer", fifo, true, "read "},
        {"inbounds sharing a port", with([](ordered_json& d) { d["inbounds"][1]["listen_port"] = 1080; }), false,
         "inbounds[1].listen_port: port 1080 is already used by inbounds[0]"},
        {"a wildcard inbound on the controller's port", with([](ordered_json& d) {
             d["inbounds"][1]["listen"] = "0.0.0.0";
             d["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1:1081"}}}};
         }), false, "experimental.clash_api.external_controller: port 1081 is already used by inbounds[1]"},
        {"100,000 outbounds, the last a duplicate", withOutbounds(100000), false,
         "outbounds[100000].tag: duplicate tag \"d0\""},
    };
    for (const auto& c : cases) {
        std::string file = c.file;
        if (!c.isPath) {
            file = dir.file("doc.json");
            testutil::WriteFile(file, c.file);
        }
        for (const char* cmd : {"check", "run"}) {
            auto start = std::chrono::steady_clock::now();
            // 256 MiB of address space: the parsed form of a capped document fits.
            auto r = utils::RunCollect("/bin/sh", {"-c", "ulimit -v 262144; exec \"$0\" \"$@\"", CorePath(), cmd, "-c", file},
                                       utils::Context::background().withTimeout(std::chrono::seconds(10)));
            ASSERT_TRUE(r.has_value());
            auto elapsed = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(r->status.text(), "exit status 1") << c.name << ": " << r->output.substr(0, 300);
            std::string want = std::string("config error: ") + c.expected;
            EXPECT_EQ(r->output.rfind(want, 0), 0u) << c.name << ": " << r->output.substr(0, 300);
            EXPECT_EQ(std::count(r->output.begin(), r->output.end(), '\n'), 1) << c.name;
            EXPECT_EQ(r->output.find('\x1b'), std::string::npos) << c.name;
            EXPECT_LT(r->output.size(), 600u) << c.name;
            // Each takes well under a second; the bound only catches a hang or
            // a quadratic walk (100,000 outbounds once took 17 s).
            EXPECT_LT(elapsed, std::chrono::seconds(5)) << c.name;
        }
    }
}

TEST(CoreCli, CommandLine) {
    testutil::TempDir dir;
    std::string file = dir.file("ok.json");
    testutil::WriteFile(file, coretest::ProxyDocument(FreePort(), FreePort(), vlessOut(), FreePort(), "x").dump());
    EXPECT_TRUE(run({"check", "-c", file}).status.success());
    auto v = run({"version"});
    EXPECT_TRUE(v.status.success());
    // The client tells its own core from a sing-box by these two lines.
    EXPECT_EQ(v.output.rfind("sing-box version ", 0), 0u) << v.output;
    EXPECT_NE(v.output.find("\nEnvironment: tunvora-core "), std::string::npos) << v.output;
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, {"start"}, {"run"}, {"run", "-c"}, {"run", "-c", file, "--colour"},
          {"check", "-c", file, "--disable-color"}, {"check", "-c", file, "--stdin-lifeline"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status.text(), "exit status 2");
        EXPECT_NE(r.output.find("Usage"), std::string::npos);
        EXPECT_NE(r.output.find("run -c FILE [--disable-color] [--stdin-lifeline]"), std::string::npos) << r.output;
    }
    auto missing = run({"run", "-c", dir.file("absent.json")});
    EXPECT_EQ(missing.status.text(), "exit status 1");
}

// As a server restarting on the port would (TIME_WAIT from the closed
// client connection is expected and harmless).
bool canBind(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(CoreCli, SigtermExitsCleanlyAndFreesThePorts) {
    int socks = FreePort(), http = FreePort(), stats = FreePort();
    coretest::CoreProcess core(coretest::ProxyDocument(socks, http, vlessOut(), stats, "s"), {socks, http, stats});
    // An open client connection must not hold the exit up.
    int fd = coretest::ConnectLoopback(socks);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(core.terminate(), "exit status 0");
    ::close(fd);
    for (int p : {socks, http, stats}) EXPECT_TRUE(canBind(p)) << p;
    auto log = core.log();
    EXPECT_NE(log.find("inbound/socks[socks-in]: tcp server started at 127.0.0.1:" + std::to_string(socks)),
              std::string::npos) << log;
    EXPECT_NE(log.find("inbound/http[http-in]: tcp server started"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << "colour codes with --disable-color";
}

TEST(CoreCli, SighupEndsTheCoreLikeSigterm) {
    int socks = FreePort(), http = FreePort();
    coretest::CoreProcess core(coretest::ProxyDocument(socks, http, vlessOut()), {socks, http});
    ASSERT_EQ(::kill(static_cast<pid_t>(core.pid()), SIGHUP), 0);
    EXPECT_EQ(core.waitExit(5000), "exit status 0") << core.log();
    EXPECT_NE(core.log().find("received SIGHUP, shutting down"), std::string::npos) << core.log();
    for (int p : {socks, http}) EXPECT_TRUE(canBind(p)) << p;
}

TEST(CoreCli, StdinLifelineEndsTheCoreLikeSigterm) {
    int socks = FreePort(), http = FreePort(), stats = FreePort();
    coretest::CoreProcess core(coretest::ProxyDocument(socks, http, vlessOut(), stats, "s"), {socks, http, stats}, {},
                               coretest::CoreStdin::Lifeline);
    core.writeStdin("bytes on the lifeline are ignored\n");
    EXPECT_EQ(core.waitExit(300), "still running");
    auto closed = std::chrono::steady_clock::now();
    core.closeStdin();
    EXPECT_EQ(core.waitExit(5000), "exit status 0") << core.log();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(1));
    for (int p : {socks, http, stats}) EXPECT_TRUE(canBind(p)) << p;
    EXPECT_NE(core.log().find("standard input closed, shutting down"), std::string::npos) << core.log();
}

TEST(CoreCli, StdinIsLeftAloneWithoutTheLifeline) {
    int socks = FreePort(), http = FreePort();
    coretest::CoreProcess core(coretest::ProxyDocument(socks, http, vlessOut()), {socks, http}, {}, coretest::CoreStdin::Pipe);
    core.closeStdin();
    EXPECT_EQ(core.waitExit(500), "still running");
    EXPECT_EQ(core.terminate(), "exit status 0");
}

TEST(CoreCli, ListenPortInUseExitsOne) {
    int busy = FreePort();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(busy));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    testutil::TempDir dir;
    std::string file = dir.file("doc.json");
    testutil::WriteFile(file, coretest::ProxyDocument(FreePort(), busy, vlessOut()).dump());
    auto out = run({"run", "-c", file, "--disable-color"});
    ::close(fd);
    EXPECT_EQ(out.status.text(), "exit status 1");
    EXPECT_EQ(out.output.rfind("config error: inbounds[1].listen_port: listen 127.0.0.1:" + std::to_string(busy), 0), 0u)
        << out.output;
}

}  // namespace
