// What is the same for the device on every system: its making, and what
// its address texts mean.

#include "tun/device.h"

#include <cstdlib>

namespace core::tun {

std::expected<std::unique_ptr<Device>, std::string> Device::Open(const TunInbound& cfg) {
    std::unique_ptr<Device> d(new Device);
    d->name_ = cfg.interfaceName;
    if (auto r = d->configure(cfg); !r) return std::unexpected(r.error());  // the destructor undoes the part done
    return d;
}

std::expected<Network, std::string> ParseNetwork(const std::string& cidr) {
    auto slash = cidr.find('/');
    if (slash == std::string::npos) return std::unexpected("invalid address " + cidr);
    asio::error_code ec;
    auto ip = asio::ip::make_address(cidr.substr(0, slash), ec);
    int prefix = std::atoi(cidr.c_str() + slash + 1);
    if (ec || prefix < 0 || prefix > (ip.is_v4() ? 30 : 126))
        return std::unexpected("address " + cidr + ": need a prefix with room for a second host");
    Network n;
    n.local = ip;
    n.prefix = prefix;
    // The peer: the local address with its host part's lowest bit flipped
    // (172.18.0.1/30 pairs with 172.18.0.2, ::1/126 with ::2), kept off the
    // network and broadcast addresses.
    if (ip.is_v4()) {
        uint32_t a = ip.to_v4().to_uint();
        uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
        uint32_t host = a & ~mask;
        uint32_t peerHost = host == 1 ? 2 : 1;
        n.peer = asio::ip::address_v4((a & mask) | peerHost);
    } else {
        auto b = ip.to_v6().to_bytes();
        uint8_t last = b[15] & 0x03;
        b[15] = static_cast<uint8_t>((b[15] & ~0x03) | (last == 1 ? 2 : 1));
        n.peer = asio::ip::address_v6(b);
    }
    return n;
}

}  // namespace core::tun
