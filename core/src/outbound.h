#pragma once
// Outbounds: how a connection leaves the core. Each dial returns a ready
// stream to the target (proxy handshakes done, or queued with the first bytes).

#include <memory>
#include <string>

#include "address.h"
#include "config.h"
#include "stream.h"
#include "tun/packet_conn.h"

namespace core {

class OutboundHandler {
public:
    explicit OutboundHandler(const Outbound& cfg) : cfg_(cfg) {}
    virtual ~OutboundHandler() = default;
    const std::string& tag() const { return cfg_.tag; }
    const std::string& type() const { return cfg_.type; }
    // "outbound/vless[proxy]", for log lines.
    std::string name() const { return "outbound/" + cfg_.type + "[" + cfg_.tag + "]"; }
    // Throws asio::system_error when the target cannot be reached.
    virtual asio::awaitable<std::unique_ptr<Stream>> dial(const Target& target) = 0;
    // A UDP session to target; throws when the outbound carries no UDP.
    virtual asio::awaitable<std::unique_ptr<PacketConn>> dialPacket(const Target& target);

protected:
    Outbound cfg_;
};

std::unique_ptr<OutboundHandler> NewOutbound(const Outbound& cfg);

// Connects a TCP socket to host:port (resolving names), TCP_NODELAY set.
asio::awaitable<asio::ip::tcp::socket> DialTCP(const std::string& host, uint16_t port);

// The VLESS request header for a TCP connection to target.
std::string VlessRequestHeader(const UUID& id, const Target& target);

}  // namespace core
