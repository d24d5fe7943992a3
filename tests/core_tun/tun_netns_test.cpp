// The TUN inbound on a real device in private network namespaces: a client
// namespace where the device captures the traffic, a server namespace behind
// a veth pair with the peers (DNS, web, UDP sinks, v2ray).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <cstdio>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "outbound.h"
#include "stats.h"
#include "testutil.h"
#include "tun/inbound.h"
#include "tun/protect.h"
#include "tun_fixture.h"

namespace {

using namespace tuntest;

// Direct, from a marked socket: what the core's own direct outbound does
// while a TUN device routes everything else.
class MarkedDirect final : public core::OutboundHandler {
public:
    using OutboundHandler::OutboundHandler;
    asio::awaitable<std::unique_ptr<core::Stream>> dial(const core::Target& t) override {
        auto sock = co_await core::tun::DialProtected(asio::ip::make_address(t.host), t.port);
        co_return std::make_unique<core::TcpStream>(std::move(sock));
    }
};

// A TunService on its own thread, which has entered the client namespace.
class InProcessTun {
public:
    using DialPacket = std::function<asio::awaitable<std::unique_ptr<core::PacketConn>>(core::OutboundHandler&, const core::Target&)>;
    InProcessTun(const std::string& ns, core::Config cfg, core::TunInbound tun, core::DnsOptions dns, DialPacket dialPacket = {})
        : cfg_(std::move(cfg)) {
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([&, ns, tun, dns, dialPacket] {
            int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                started.set_value("setns failed");
                return;
            }
            ::close(fd);
            std::vector<std::unique_ptr<core::OutboundHandler>> outs;
            for (const auto& o : cfg_.outbounds) {
                if (o.type == "direct") outs.push_back(std::make_unique<MarkedDirect>(o));
                else outs.push_back(core::NewOutbound(o));
            }
            core::tun::DnsClient dnsClient(dns, [&](const std::string& tag) -> core::OutboundHandler* {
                for (auto& o : outs) {
                    if (o->tag() == tag) return o.get();
                }
                return nullptr;
            });
            core::tun::TunService svc(
                io_, tun, core::tun::Services{cfg_.outbounds, outs, cfg_.route, tracker_, &dnsClient, dialPacket});
            auto r = svc.start();
            started.set_value(r ? "" : r.error());
            if (!r) return;
            auto guard = asio::make_work_guard(io_);
            io_.run();
            svc.stop();
        });
        error = ready.get();
    }
    ~InProcessTun() {
        io_.stop();
        thread_.join();
    }
    std::string error;
    // Read after the destructor's join, or approximately while running.
    core::Tracker& tracker() { return tracker_; }

private:
    core::Config cfg_;
    core::Tracker tracker_;
    asio::io_context io_{1};
    std::thread thread_;
};

core::Config parse(const std::string& json) {
    auto c = core::ParseConfig(json);
    if (!c) throw std::runtime_error(c.error());
    return *c;
}

core::TunInbound tunOptions() {
    core::TunInbound t;
    t.tag = "socks-in";  // the reader refuses rules naming unknown inbounds; reuse the listener's tag
    t.interfaceName = "singbox_tun";
    t.mtu = 9000;
    t.address = {"172.18.0.1/30", "fdfe:dcba:9876::1/126"};
    t.autoRoute = true;
    return t;
}

class TunNetns : public ::testing::Test, public tuntest::TunWorld {};

TEST_F(TunNetns, LibraryCapturesTcpAnswersDnsAndRelaysUdpDirectly) {
    core::Config cfg = parse(R"({
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen_port": 1080}],
      "outbounds": [{"type": "direct", "tag": "direct"}],
      "route": {"final": "direct", "rules": [
        {"inbound": ["socks-in"], "port": [53], "action": "hijack-dns"},
        {"network": ["udp"], "port": [135, 137, 138, 139, 5353], "action": "reject"},
        {"ip_cidr": ["224.0.0.0/3", "ff00::/8"], "action": "reject"}]}})");
    core::DnsOptions dns;
    dns.servers = {{"remote", "tcp", topo.serverIP, 53, "", ""}};
    dns.final = "remote";
    std::string before = clientState();
    {
        InProcessTun tun(topo.client.name(), cfg, tunOptions(), dns);
        ASSERT_EQ(tun.error, "");
        auto r = curl(std::string("http://") + kWebName + ":8080/ip");
        EXPECT_EQ(r.output, "client " + topo.clientIP + "\n");
        std::string url6 = "http://[" + topo.serverIP6 + "]:8080/ip";
        EXPECT_EQ(curl(url6).output, "client " + topo.clientIP6 + "\n");
        // curl's own end sits on the device: the kernel routed it into the tunnel.
        auto localIP = [&](const std::string& url) {
            return topo.client.run({"curl", "-s", "-o", "/dev/null", "-w", "%{local_ip}", "--max-time", "15", url}).output;
        };
        EXPECT_EQ(localIP(url6), "fdfe:dcba:9876::1");
        EXPECT_EQ(localIP(std::string("http://") + kWebName + ":8080/ip"), "172.18.0.1");
        // DNS over TCP to any address is answered by the core as well.
        EXPECT_EQ(tcpLookup(kNowhere, kWebName), topo.serverIP);
        // Uncached look-ups share the core's connection to the DNS server.
        topo.client.run({python(), "-c",
                         "import socket\nfor i in range(3):\n  try: socket.getaddrinfo('nothing.tunvora.test', 80)\n"
                         "  except OSError: pass"});
        std::string lines = testutil::ReadFile(peerLog);
        auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (auto pos = lines.find(what); pos != std::string::npos; pos = lines.find(what, pos + 1)) ++n;
            return n;
        };
        EXPECT_GE(count("nothing.tunvora.test"), 6u) << lines;
        // At most one connection for two queries: a machine whose links change
        // meanwhile (other tests' namespaces) makes the core drop kept ones.
        EXPECT_LE(2 * count("dns tcp-connection"), count("dns tcp ")) << lines;
        // The name was resolved by the core over TCP: the resolver address has no route.
        EXPECT_NE(testutil::ReadFile(peerLog).find("dns tcp " + topo.clientIP + " " + kWebName + " 1"),
                  std::string::npos);
        sendUdp(topo.serverIP, 137);
        sendUdp(topo.serverIP, 40000);
        EXPECT_TRUE(testutil::WaitForText(peerLog, "udp 40000 " + topo.clientIP, 5000));
        // Longer than the device's MTU: fragmented on the way in and on the way out.
        EXPECT_EQ(udpEcho(topo.serverIP, 40000, std::string(20000, 'z')).size(), 20000u);
        EXPECT_EQ(testutil::ReadFile(peerLog).find("udp 137"), std::string::npos);
    }
    EXPECT_EQ(clientState(), before) << "device, routes and rules are gone";
}


TEST_F(TunNetns, LibraryRunsOnIPv4AloneWhereIPv6IsOff) {
    for (const char* key : {"net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"})
        ASSERT_EQ(topo.client.run({"sysctl", "-qw", key}).code, 0);
    core::Config cfg = parse(R"({
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen_port": 1080}],
      "outbounds": [{"type": "direct", "tag": "direct"}]})");
    InProcessTun tun(topo.client.name(), cfg, tunOptions(), {});
    ASSERT_EQ(tun.error, "");
    EXPECT_EQ(curl("http://" + topo.serverIP + ":8080/ip").output, "client " + topo.clientIP + "\n");
}

TEST_F(TunNetns, LocalProgramOnAFlowsPortDoesNotInheritItsDestination) {
    core::Config cfg = parse(R"({
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen_port": 1080}],
      "outbounds": [{"type": "direct", "tag": "direct"}]})");
    InProcessTun tun(topo.client.name(), cfg, tunOptions(), {});
    ASSERT_EQ(tun.error, "");
    // A live flow to the web server, held open; then a program on the tunnel's
    // own address takes that flow's fake peer port and dials the listener.
    auto r = topo.client.run({python(), "-c", R"(
import socket, sys, time
held = socket.create_connection((sys.argv[1], 8080), 5)
time.sleep(0.3)
listener = peer = None
for line in open('/proc/net/tcp').read().splitlines()[1:]:
    f = line.split()
    if f[1].startswith('010012AC:') and f[2].startswith('020012AC:') and f[3] == '01':
        listener, peer = int(f[1].split(':')[1], 16), int(f[2].split(':')[1], 16)
if listener is None:
    sys.exit('no translated flow')
s = socket.socket()
s.settimeout(5)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('172.18.0.1', peer))
try:
    s.connect(('172.18.0.1', listener))
    s.sendall(b'GET /ip HTTP/1.0\r\n\r\n')
    sys.stdout.write('answer: %r' % s.recv(4096))
except OSError as e:
    sys.stdout.write('refused: %s' % e)
)", topo.serverIP});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("client "), std::string::npos) << r.output;
    EXPECT_TRUE(r.output.starts_with("refused") || r.output == "answer: b''") << r.output;
}

TEST_F(TunNetns, LibraryRelaysUdpThroughVlessToV2Ray) {
    NsV2Ray v2(topo, files, testutil::V2RayOptions{});
    core::Config cfg = parse(R"({
      "inbounds": [{"type": "socks", "tag": "socks-in", "listen_port": 1080}],
      "outbounds": [{"type": "vless", "tag": "proxy", "server": "10.77.0.2", "server_port": 10086,
                     "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811"}]})");
    // The core's outbounds dial through DialTCP; here the session is built on
    // a marked connection, as the core's own dialling does under auto_route.
    auto dial = [&](core::OutboundHandler&, const core::Target& t) -> asio::awaitable<std::unique_ptr<core::PacketConn>> {
        auto sock = co_await core::tun::DialProtected(asio::ip::make_address(topo.serverIP), kV2RayPort);
        co_return co_await core::NewVlessPacketConn(std::make_unique<core::TcpStream>(std::move(sock)), cfg.outbounds[0].uuid, t);
    };
    InProcessTun tun(topo.client.name(), cfg, tunOptions(), {}, dial);
    ASSERT_EQ(tun.error, "");
    EXPECT_EQ(udpEcho(topo.serverIP, 40000, "hello over vless udp"), "hello over vless udp");
    // v2ray cuts VLESS datagrams at 2048 bytes; up to there each arrives whole.
    std::string big(2000, 'x');
    EXPECT_EQ(udpEcho(topo.serverIP, 40000, big).size(), big.size());
    EXPECT_NE(testutil::ReadFile(peerLog).find("udp 40000 " + topo.serverIP), std::string::npos) << "sent from v2ray's side";
    EXPECT_NE(v2.access().find("accepted udp:" + topo.serverIP + ":40000"), std::string::npos) << v2.access();
}

using json = nlohmann::ordered_json;

// The TUN document as the client writes it, with the resolvers and the
// proxy pointed at the server namespace.
json tunDocument(const json& proxy, const std::string& resolver, const std::vector<std::string>& apps = {}) {
    json doc;
    doc["log"] = {{"level", "debug"}};
    doc["inbounds"] = json::array({
        {{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", 21080}, {"tag", "socks-in"}},
        {{"type", "http"}, {"listen", "127.0.0.1"}, {"listen_port", 21081}, {"tag", "http-in"}},
        {{"type", "tun"},
         {"tag", "tun-in"},
         {"interface_name", "singbox_tun"},
         {"mtu", 9000},
         {"address", json::array({"172.18.0.1/30", "fdfe:dcba:9876::1/126"})},
         {"auto_route", true},
         {"stack", "system"},
         {"sniff", true}},
    });
    doc["outbounds"] = json::array({proxy, {{"type", "direct"}, {"tag", "direct"}}});
    json rules = json::array({
        {{"inbound", json::array({"tun-in"})}, {"action", "hijack-dns"}, {"port", json::array({53})}},
        {{"action", "reject"}, {"network", json::array({"udp"})}, {"port", json::array({135, 137, 138, 139, 5353})}},
        {{"action", "reject"}, {"ip_cidr", json::array({"224.0.0.0/3", "ff00::/8"})}},
    });
    std::string final = "proxy";
    if (!apps.empty()) {
        rules.push_back({{"inbound", json::array({"tun-in"})}, {"outbound", "proxy"}, {"process_name", apps}});
        rules.push_back({{"inbound", json::array({"tun-in"})}, {"outbound", "direct"}});
        final = "direct";
    }
    doc["route"] = {{"auto_detect_interface", true}, {"final", final}, {"default_domain_resolver", "bootstrap"}, {"rules", rules}};
    doc["dns"] = {
        {"final", "remote"},
        {"independent_cache", true},
        {"servers", json::array({
                        {{"server", resolver}, {"tag", "bootstrap"}, {"type", "udp"}},
                        {{"detour", "proxy"}, {"domain_resolver", "bootstrap"}, {"server", resolver}, {"tag", "remote"}, {"type", "tcp"}},
                    })},
        {"strategy", "prefer_ipv4"},
    };
    return doc;
}

json proxyOutbound(const std::string& type, const std::string& server, bool ws) {
    json o = {{"type", type}, {"tag", "proxy"}, {"server", server}, {"server_port", kV2RayPort}, {"uuid", kUuid}};
    if (type == "vmess") o["security"] = "auto";
    if (ws) o["transport"] = {{"type", "ws"}, {"path", "/ws"}};
    return o;
}

class TunCore : public TunNetns {
protected:
    void startCore(const json& doc) {
        testutil::WriteFile(files.file("core.json"), doc.dump(2));
        core = std::make_unique<NsProcess>(topo.client, std::vector<std::string>{corePath(), "run", "-c", files.file("core.json"), "--disable-color"},
                                           files.file("core.log"));
        ASSERT_TRUE(testutil::WaitForText(files.file("core.log"), "inbound/tun[tun-in]: started", 10000)) << coreLog();
    }
    std::string coreLog() { return testutil::ReadFile(files.file("core.log")); }

    std::unique_ptr<NsProcess> core;
};

TEST_F(TunCore, FullTunnelCarriesTcpAndDnsThroughTheProxyAndStopsClean) {
    struct Case {
        const char* name;
        testutil::V2RayOptions::Protocol protocol;
        testutil::V2RayOptions::Network network;
        bool serverByName;  // the proxy's host is a name for default_domain_resolver
    };
    const Case cases[] = {
        {"vless tcp", testutil::V2RayOptions::Protocol::Vless, testutil::V2RayOptions::Network::Tcp, false},
        {"vmess ws, server by name", testutil::V2RayOptions::Protocol::Vmess, testutil::V2RayOptions::Network::Ws, true},
    };
    // Another program's rule at our priority must outlive our runs.
    ASSERT_EQ(topo.client.run({"ip", "rule", "add", "priority", "9000", "from", "10.99.0.0/16", "lookup", "main"}).code, 0);
    std::string before = clientState();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::V2RayOptions vo;
        vo.protocol = c.protocol;
        vo.network = c.network;
        NsV2Ray v2(topo, files, vo);
        testutil::WriteFile(peerLog, "");
        std::string server = c.serverByName ? "proxy.tunvora.test" : topo.serverIP;
        startCore(tunDocument(proxyOutbound(c.protocol == testutil::V2RayOptions::Protocol::Vless ? "vless" : "vmess", server,
                                            c.network == testutil::V2RayOptions::Network::Ws),
                              topo.serverIP));

        // Plain curl, no proxy settings: the page arrives from v2ray's side.
        auto r = curl(std::string("http://") + kWebName + ":8080/ip");
        EXPECT_EQ(r.output, "client " + topo.serverIP + "\n") << coreLog();
        std::string access = v2.access();
        EXPECT_NE(access.find("accepted tcp:" + topo.serverIP + ":8080"), std::string::npos) << access;
        // The name was asked over TCP through the proxy.
        EXPECT_NE(access.find("accepted tcp:" + topo.serverIP + ":53"), std::string::npos) << access;
        std::string peerLines = testutil::ReadFile(peerLog);
        EXPECT_NE(peerLines.find("dns tcp " + topo.serverIP + " " + kWebName), std::string::npos) << peerLines;
        if (c.serverByName) {
            EXPECT_NE(peerLines.find("dns udp " + topo.clientIP + " proxy.tunvora.test 1"), std::string::npos) << peerLines;
        }

        // Other UDP goes through the proxy: the sink sees v2ray's address.
        EXPECT_EQ(udpEcho(topo.serverIP, 40000, "datagram via the proxy"), "datagram via the proxy") << coreLog();
        EXPECT_NE(testutil::ReadFile(peerLog).find("udp 40000 " + topo.serverIP), std::string::npos);

        // NetBIOS and multicast are refused; nothing reaches the sink.
        sendUdp(topo.serverIP, 137);
        sendUdp("224.0.0.251", 5353);
        sendUdp("239.255.255.250", 1900);
        EXPECT_TRUE(testutil::WaitForText(files.file("core.log"), "to 239.255.255.250:1900 rejected by rules[2]", 5000)) << coreLog();
        EXPECT_NE(coreLog().find("to 224.0.0.251:5353 rejected by rules[1]"), std::string::npos);
        EXPECT_NE(coreLog().find("to " + topo.serverIP + ":137 rejected by rules[1]"), std::string::npos);
        EXPECT_EQ(testutil::ReadFile(peerLog).find("udp 137"), std::string::npos);

        EXPECT_EQ(core->terminate(), "exit status 0");
        EXPECT_EQ(clientState(), before) << "device, routes and rules are gone";
        core.reset();
    }
}

TEST_F(TunCore, PerApplicationModeSendsOnlyListedProgramsThroughTheProxy) {
    testutil::V2RayOptions vo;
    NsV2Ray v2(topo, files, vo);
    std::string before = clientState();
    startCore(tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP, {"curl"}));
    std::string url = std::string("http://") + kWebName + ":8080/ip";
    EXPECT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << coreLog();
    auto viaPython = topo.client.run({python(), "-c", "import sys,urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=15).read().decode())", url});
    EXPECT_EQ(viaPython.output, "client " + topo.clientIP + "\n") << coreLog();
    auto viaWget = topo.client.run({"wget", "-qO-", "--no-proxy", "-T", "15", url});
    EXPECT_EQ(viaWget.output, "client " + topo.clientIP + "\n");
    std::string log = coreLog();
    EXPECT_NE(log.find("via outbound/vless[proxy] (process /usr/bin/curl)"), std::string::npos) << log;
    EXPECT_NE(log.find("via outbound/direct[direct] (process /usr/bin/python3.11)"), std::string::npos) << log;
    // A datagram waits for its owner's lookup, then takes that program's route.
    EXPECT_EQ(udpEcho(topo.serverIP, 40000, "per-app datagram"), "per-app datagram") << coreLog();
    EXPECT_NE(testutil::ReadFile(peerLog).find("udp 40000 " + topo.clientIP), std::string::npos);
    EXPECT_NE(coreLog().find("to " + topo.serverIP + ":40000 via outbound/direct[direct] (process /usr/bin/python3.11)"),
              std::string::npos) << coreLog();
    EXPECT_EQ(core->terminate(), "exit status 0");
    EXPECT_EQ(clientState(), before);
}

TEST_F(TunCore, ClosedStdinLifelineRemovesDeviceAndRules) {
    // A FIFO held open read-write stands for the client's end of the pipe.
    std::string fifo = files.file("lifeline");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::string before = clientState();
    testutil::WriteFile(files.file("core.json"), tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP).dump(2));
    core = std::make_unique<NsProcess>(
        topo.client,
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" run -c \"$1\" --disable-color --stdin-lifeline <\"$2\"",
                                 corePath(), files.file("core.json"), fifo},
        files.file("core.log"));
    ASSERT_TRUE(testutil::WaitForText(files.file("core.log"), "inbound/tun[tun-in]: started", 10000)) << coreLog();
    ASSERT_NE(clientState(), before);
    ::close(held);
    for (int i = 0; i < 500 && core->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(core->running()) << coreLog();
    EXPECT_EQ(core->terminate(), "exit status 0");
    EXPECT_EQ(clientState(), before) << "device, routes and rules are gone";
    EXPECT_NE(coreLog().find("standard input closed, shutting down"), std::string::npos) << coreLog();
}

// A network manager that flushes the policy rules and our table: the core
// notices on netlink and puts them back, and traffic goes through the tunnel again.
TEST_F(TunCore, RulesAndRoutesRemovedByAnotherProgramComeBack) {
    testutil::V2RayOptions vo;
    NsV2Ray v2(topo, files, vo);
    std::string before = clientState();
    startCore(tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP));
    std::string url = std::string("http://") + kWebName + ":8080/ip";
    ASSERT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << coreLog();
    std::string connected = clientState();

    auto ours = [&] {
        for (const char* fam : {"-4", "-6"}) {
            auto rules = topo.client.run({"ip", fam, "rule", "show", "priority", "9000"});
            auto routes = topo.client.run({"ip", fam, "route", "show", "table", "29814"});
            if (rules.output.find("lookup 29814") == std::string::npos || routes.output.find("default") == std::string::npos)
                return false;
        }
        return true;
    };
    auto removed = std::chrono::steady_clock::now();
    for (const char* fam : {"-4", "-6"}) {
        ASSERT_EQ(topo.client.run({"ip", fam, "rule", "del", "priority", "9000", "not", "fwmark", "0x7476", "lookup", "29814"}).code, 0);
        ASSERT_EQ(topo.client.run({"ip", fam, "route", "flush", "table", "29814"}).code, 0);
    }
    bool back = false;
    for (int i = 0; i < 500 && !(back = ours()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - removed);
    ASSERT_TRUE(back) << coreLog();
    std::printf("rules and routes back %lld ms after their removal\n", static_cast<long long>(took.count()));
    EXPECT_EQ(clientState(), connected);
    EXPECT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << coreLog();
    EXPECT_NE(coreLog().find("policy rule was removed by another program; put back"), std::string::npos) << coreLog();

    EXPECT_EQ(core->terminate(), "exit status 0");
    EXPECT_EQ(clientState(), before) << "nothing put back after the stop";
}

// Connected in full TUN, nothing leaves the uplink but the core's own
// connection to the server: not DNS (UDP or TCP, to any resolver), not
// DNS over TLS, not IPv6, not ICMP, while all of it is tried; and what has
// an answer gets it through the tunnel.
TEST_F(TunCore, ConnectedNothingLeavesTheUplinkButTheServersConnection) {
    testutil::V2RayOptions vo;
    NsV2Ray v2(topo, files, vo);
    startCore(tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP));
    std::string captured = files.file("uplink");
    auto capture = captureUplink(captured, 12, topo.serverIP, kV2RayPort);
    ASSERT_TRUE(testutil::WaitForText(captured, "capturing", 10000));

    EXPECT_EQ(curl(std::string("http://") + kWebName + ":8080/ip").output, "client " + topo.serverIP + "\n") << coreLog();
    // IPv6 to the wan: carried by the proxy (the page sees the server's side), never direct.
    auto v6 = curl("http://[" + topo.serverIP6 + "]:8080/ip");
    EXPECT_EQ(v6.output.find(topo.clientIP6), std::string::npos) << v6.output;
    // DNS over UDP and TCP to a resolver on the wan: answered through the tunnel.
    EXPECT_EQ(tcpLookup(topo.serverIP, kWebName), topo.serverIP) << coreLog();
    auto udpLookup = topo.client.run({python(), "-c",
                                      "import socket,struct,sys\n"
                                      "q=struct.pack('!HHHHHH',9,0x100,1,0,0,0)+b''.join(bytes([len(l)])+l.encode() for l in sys.argv[2].split('.'))+b'\\0\\0\\1\\0\\1'\n"
                                      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.settimeout(5); s.sendto(q,(sys.argv[1],53))\n"
                                      "r=s.recv(512); sys.stdout.write(socket.inet_ntoa(r[-4:]))",
                                      topo.serverIP, kWebName});
    EXPECT_EQ(udpLookup.output, topo.serverIP);
    // DNS over TLS to some host: into the tunnel (where nothing listens), not out.
    topo.client.run({python(), "-c",
                     "import socket,sys\n"
                     "try: socket.create_connection((sys.argv[1],853),3).close()\n"
                     "except OSError: pass",
                     "10.77.0.99"});
    // ICMP echo, both families.
    topo.client.run({python(), "-c",
                     "import socket,sys\n"
                     "for fam,proto,typ,host in ((socket.AF_INET,1,8,sys.argv[1]),(socket.AF_INET6,58,128,sys.argv[2])):\n"
                     "  s=socket.socket(fam,socket.SOCK_RAW,proto); s.settimeout(1)\n"
                     "  s.sendto(bytes([typ,0,0,0,0,1,0,1])+b'probe',(host,0))\n"
                     "  try: s.recv(512)\n"
                     "  except OSError: pass",
                     topo.serverIP, topo.serverIP6});
    sendUdp(topo.serverIP, 40000);
    for (int i = 0; i < 800 && capture->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(leaks(captured), "") << "frames that left the uplink besides the server connection";
    EXPECT_NE(testutil::ReadFile(captured).find("server"), std::string::npos) << "the tunnel itself was seen";
    EXPECT_EQ(core->terminate(), "exit status 0");
}

// The uplink goes away for 5 s and comes back with another address: the same
// core carries pages through the tunnel again at once.
TEST_F(TunCore, UplinkDownAndBackWithAnotherAddressCarriesPagesAgain) {
    testutil::V2RayOptions vo;
    NsV2Ray v2(topo, files, vo);
    startCore(tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP));
    const std::string url = std::string("http://") + kWebName + ":8080/ip";
    ASSERT_EQ(curl(url).output, "client " + topo.serverIP + "\n") << coreLog();
    long pid = core->pid();

    ASSERT_EQ(topo.client.run({"ip", "link", "set", topo.clientIf, "down"}).code, 0);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ(topo.client.run({"ip", "link", "set", topo.clientIf, "up"}).code, 0);
    auto back = std::chrono::steady_clock::now();
    ASSERT_EQ(topo.client.run({"ip", "addr", "del", topo.clientIP + "/24", "dev", topo.clientIf}).code, 0);
    ASSERT_EQ(topo.client.run({"ip", "addr", "add", "10.77.0.5/24", "dev", topo.clientIf}).code, 0);
    bool through = false;
    while (!through && std::chrono::steady_clock::now() - back < std::chrono::seconds(20)) {
        auto r = topo.client.run({"curl", "-sS", "--max-time", "1", "--noproxy", "*", url}, 10);
        through = r.code == 0 && r.output == "client " + topo.serverIP + "\n";
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
    ASSERT_TRUE(through) << coreLog();
    // The goal is 3 s; the bound here only stops a wait that never ends.
    std::printf("a tunnelled page %lld ms after the uplink came back\n", static_cast<long long>(took.count()));
    RecordProperty("page_after_link_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(core->running());
    EXPECT_EQ(core->pid(), pid) << "the same core";
    EXPECT_EQ(core->terminate(), "exit status 0");
}

// The kill switch: the client gone without a goodbye, or the core killed,
// leaves the block up and nothing leaves the uplink until `unblock`; a
// goodbye takes it down with everything else.
TEST_F(TunCore, KillSwitchOutlivesAKilledClientOrCoreButNotAGoodbye) {
    testutil::V2RayOptions vo;
    NsV2Ray v2(topo, files, vo);
    const std::string tunnelled = std::string("http://") + kWebName + ":8080/ip";
    const std::string direct = "http://" + topo.serverIP + ":8080/ip";
    enum class End { Goodbye, ClientGone, CoreKilled };
    struct Case {
        const char* name;
        End end;
        bool blocked;
    } cases[] = {
        {"goodbye on the lifeline", End::Goodbye, false},
        {"lifeline closed unsaid", End::ClientGone, true},
        {"core killed", End::CoreKilled, true},
    };
    std::string before = clientState();
    testutil::WriteFile(files.file("core.json"), tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP).dump(2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string fifo = files.file(std::string("lifeline-") + std::to_string(int(c.end)));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        core = std::make_unique<NsProcess>(
            topo.client,
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec \"$0\" run -c \"$1\" --disable-color --stdin-lifeline --kill-switch <\"$2\"",
                                     corePath(), files.file("core.json"), fifo},
            files.file("core.log"));
        ASSERT_TRUE(testutil::WaitForText(files.file("core.log"), "inbound/tun[tun-in]: started", 10000)) << coreLog();
        EXPECT_EQ(curl(tunnelled).output, "client " + topo.serverIP + "\n") << "through v2ray" << coreLog();
        EXPECT_EQ(topo.client.run({nft(), "list", "table", "inet", "tunvora_kill_switch"}).code, 0);

        if (c.end == End::Goodbye) (void)!::write(held, "q", 1);
        if (c.end == End::CoreKilled) ::kill(static_cast<pid_t>(core->pid()), SIGKILL);
        ::close(held);
        for (int i = 0; i < 500 && core->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(core->running()) << coreLog();
        core.reset();
        if (!c.blocked) {
            EXPECT_EQ(settledState(before), before) << "the block went with the rest";
            EXPECT_EQ(curl(direct).output, "client " + topo.clientIP + "\n");
            continue;
        }
        // Device, routes and rules go as always; the block stays, and nothing
        // leaves the uplink: not a page, not DNS, not a datagram.
        std::string captured = files.file(std::string("uplink-") + std::to_string(int(c.end)));
        auto capture = captureUplink(captured, 5);
        ASSERT_TRUE(testutil::WaitForText(captured, "capturing", 10000));
        auto page = topo.client.run({"curl", "-sS", "--max-time", "2", "--noproxy", "*", direct}, 10);
        EXPECT_NE(page.code, 0) << page.output;
        auto page6 = topo.client.run({"curl", "-sS", "--max-time", "2", "--noproxy", "*", "http://[" + topo.serverIP6 + "]:8080/ip"}, 10);
        EXPECT_NE(page6.code, 0) << page6.output;
        sendUdp(topo.serverIP, 53);
        sendUdp(topo.serverIP, 40000);
        for (int i = 0; i < 400 && capture->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Link housekeeping (ARP, neighbour discovery) aside, nothing at all.
        EXPECT_EQ(leaks(captured), "") << "frames that left the uplink while blocked";
        EXPECT_EQ(topo.client.run({nft(), "list", "table", "inet", "tunvora_kill_switch"}).code, 0);
        // The user lifts it.
        auto lifted = topo.client.run({corePath(), "unblock"});
        EXPECT_EQ(lifted.code, 0) << lifted.output;
        EXPECT_EQ(settledState(before), before);
        EXPECT_EQ(curl(direct).output, "client " + topo.clientIP + "\n");
    }
}

TEST_F(TunCore, KilledCoreLeavesNothingBehind) {
    std::string before = clientState();
    startCore(tunDocument(proxyOutbound("vless", topo.serverIP, false), topo.serverIP));
    ASSERT_NE(clientState(), before);
    ::kill(static_cast<pid_t>(core->pid()), SIGKILL);
    EXPECT_EQ(settledState(before), before);
}

}  // namespace
