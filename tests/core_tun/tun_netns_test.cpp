// The TUN inbound on a real device in private network namespaces: a client
// namespace where the device captures the traffic, a server namespace behind
// a veth pair with the peers (DNS, web, UDP sinks, v2ray).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "netns.h"
#include "outbound.h"
#include "stats.h"
#include "testutil.h"
#include "tun/inbound.h"
#include "tun/protect.h"

namespace {

using testutil::CommandResult;
using testutil::NsProcess;
using testutil::Topology;

constexpr const char* kWebName = "web.tunvora.test";
constexpr const char* kNowhere = "10.203.0.53";  // resolver address no route leads to

std::string python() { return "/usr/bin/python3"; }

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
    InProcessTun(const std::string& ns, core::Config cfg, core::TunInbound tun, core::DnsOptions dns)
        : cfg_(std::move(cfg)) {
        std::promise<std::string> started;
        auto ready = started.get_future();
        thread_ = std::thread([&, ns, tun, dns] {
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
            core::tun::TunService svc(io_, tun,
                                      core::tun::Services{cfg_.outbounds, outs, cfg_.route, tracker_, &dnsClient});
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

class TunNetns : public ::testing::Test {
protected:
    void SetUp() override {
        peerLog = dir.file("peer.log");
        peer = std::make_unique<NsProcess>(
            topo.server,
            std::vector<std::string>{python(), NETPEER_PY, "--log", peerLog, "--dns", topo.serverIP, "--name",
                                     std::string(kWebName) + "=" + topo.serverIP, "--http", topo.serverIP + ":8080",
                                     "--udp", topo.serverIP + ":137", "--udp", topo.serverIP + ":40000"},
            dir.file("peer.out"));
        ASSERT_TRUE(testutil::WaitForText(peerLog, "ready", 10000)) << testutil::ReadFile(dir.file("peer.out"));
        topo.client.setResolver(kNowhere);
    }

    CommandResult curl(const std::string& url) {
        return topo.client.run({"curl", "-sS", "--max-time", "15", "--noproxy", "*", url}, 30);
    }
    void sendUdp(const std::string& host, int port) {
        topo.client.run({python(), "-c",
                         "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                         "s.sendto(b'probe', (sys.argv[1], int(sys.argv[2])))",
                         host, std::to_string(port)});
    }
    std::string clientState() {
        return topo.client.run({"ip", "link", "show"}).output + topo.client.run({"ip", "rule"}).output +
               topo.client.run({"ip", "-6", "rule"}).output +
               topo.client.run({"ip", "route", "show", "table", "all"}).output;
    }

    Topology topo;
    testutil::TempDir dir;
    std::string peerLog;
    std::unique_ptr<NsProcess> peer;
};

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
        // The name was resolved by the core over TCP: the resolver address has no route.
        EXPECT_NE(testutil::ReadFile(peerLog).find("dns tcp " + topo.clientIP + " " + kWebName + " 1"),
                  std::string::npos);
        EXPECT_GT(tun.tracker().downloadTotal, 0u) << "the page came through the device";
        sendUdp(topo.serverIP, 137);
        sendUdp(topo.serverIP, 40000);
        EXPECT_TRUE(testutil::WaitForText(peerLog, "udp 40000 " + topo.clientIP, 5000));
        EXPECT_EQ(testutil::ReadFile(peerLog).find("udp 137"), std::string::npos);
    }
    EXPECT_EQ(clientState(), before) << "device, routes and rules are gone";
}

}  // namespace
