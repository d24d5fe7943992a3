#pragma once
// The "tun" inbound with the "system" stack: packets read from the device
// are translated so that TCP reaches a listener of the core through the
// kernel's own TCP stack; the listener recovers each connection's original
// destination and routes it like any other connection. DNS queries are
// answered by the core's DNS, other UDP is relayed where the route allows.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#ifdef _WIN32
#include <asio/windows/object_handle.hpp>
#else
#include <asio/posix/stream_descriptor.hpp>
#endif

#include "config.h"
#include "outbound.h"
#include "stats.h"
#include "tun/device.h"
#include "tun/dns.h"
#include "tun/nat.h"
#include "tun/options.h"
#include "tun/packet.h"
#include "tun/packet_conn.h"
#include "tun/process.h"
#include "tun/rules.h"

namespace core::tun {

// What the core lends the inbound; all of it outlives the inbound.
struct Services {
    const std::vector<Outbound>& outboundConfigs;
    std::vector<std::unique_ptr<OutboundHandler>>& outbounds;
    const std::optional<Route>& route;
    Tracker& tracker;
    DnsClient* dns = nullptr;  // none: hijacked queries fail with SERVFAIL
    // A UDP session through a proxy outbound; none: such datagrams are refused.
    std::function<asio::awaitable<std::unique_ptr<PacketConn>>(OutboundHandler&, const Target&)> dialPacket;
};

class TunService {
public:
    TunService(asio::io_context& io, const TunInbound& cfg, Services services);
    ~TunService();
    TunService(const TunService&) = delete;
    TunService& operator=(const TunService&) = delete;

    // Device, addresses, routing, listeners; on failure nothing stays behind.
    std::expected<void, std::string> start();
    // Stops reading and accepting, and removes the device and its routing.
    void stop();

    // For tests: the listener port per family and the translation table.
    uint16_t listenerPort(bool v6) const { return v6 ? port6_ : port4_; }
    const NatTable& nat() const { return nat_; }

private:
    struct Family {
        Network net;
        std::array<uint8_t, 16> local{};
        std::array<uint8_t, 16> peer{};
        std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
        uint16_t port = 0;
        bool present = false;
    };
    struct UdpFlow;

    std::string prefix() const;
    asio::awaitable<void> readLoop();
    void handle(uint8_t* data, std::size_t n, uint32_t now);
    void handleTcp(IpPacket& p, Family& f, uint32_t now);
    void handleUdp(IpPacket& p, Family& f, uint32_t now);
    asio::awaitable<void> decideUdp(std::shared_ptr<UdpFlow> flow, Metadata m);
    void openUdp(const std::shared_ptr<UdpFlow>& flow, const Verdict& v, const Target& target, const IpPacket& first);
    ProcessFinder& finder();
    void writePacket(const uint8_t* data, std::size_t n);
    void putPacket(const uint8_t* data, std::size_t n);  // one packet to the device
    void reject(const IpPacket& p);
    asio::awaitable<void> acceptLoop(Family& f);
    asio::awaitable<void> serveTcp(asio::ip::tcp::socket sock, const Family& f);
    asio::awaitable<void> serveDnsOverTcp(asio::ip::tcp::socket sock);
    asio::awaitable<void> answerDns(std::vector<uint8_t> query, asio::ip::address client, uint16_t clientPort,
                                    asio::ip::address server, uint16_t serverPort);
    asio::awaitable<void> udpDownlink(std::shared_ptr<UdpFlow> flow);
    asio::awaitable<void> udpProxy(std::shared_ptr<UdpFlow> flow, OutboundHandler& out);
    asio::awaitable<void> udpProxyDown(std::shared_ptr<UdpFlow> flow);
    void enqueue(UdpFlow& flow, const uint8_t* data, std::size_t n);
    void expireUdp(uint32_t now);

    asio::io_context& io_;
    TunInbound cfg_;
    Services svc_;
    RuleMatcher matcher_;
    std::unique_ptr<Device> device_;
#ifdef _WIN32
    std::unique_ptr<asio::windows::object_handle> readEvent_;  // a duplicate of the session's
#else
    std::unique_ptr<asio::posix::stream_descriptor> desc_;
#endif
    Family v4_;
    Family v6_;
    uint16_t port4_ = 0;
    uint16_t port6_ = 0;
    NatTable nat_;
    std::unordered_map<FlowKey, std::shared_ptr<UdpFlow>, FlowKeyHash> udp_;
    uint32_t lastUdpSweep_ = 0;
    std::unique_ptr<uint8_t[]> in_;   // one packet read from the device
    std::unique_ptr<uint8_t[]> out_;  // one packet built by the core
    std::unique_ptr<uint8_t[]> piece_;  // one fragment of a packet too long for the device
    Reassembler reassembler_;
    bool stopped_ = false;
    // Last: its worker is joined before anything its lookups' callers use goes.
    std::unique_ptr<ProcessFinder> finder_;
};

}  // namespace core::tun
