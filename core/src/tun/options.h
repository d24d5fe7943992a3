#pragma once
// Settings of the "tun" inbound and of the DNS section, as read from the
// document. Plain data: the document reader fills them.

#include <cstdint>
#include <string>
#include <vector>

namespace core {

struct TunInbound {
    std::string tag = "tun";
    std::string interfaceName = "tun0";
    int mtu = 9000;
    std::vector<std::string> address;  // CIDR texts: one IPv4, one IPv6 (either optional)
    bool autoRoute = false;
    bool strictRoute = false;
    std::string stack = "system";
    bool sniff = false;
    // Not from the document (`run --kill-switch`): with auto_route, a firewall
    // block lets nothing but the device, loopback and the core's own
    // connections to these servers leave, and it stays when the core dies.
    bool killSwitch = false;
    struct Server {
        std::string host;  // IP address or name
        uint16_t port = 0;
    };
    std::vector<Server> killSwitchServers;
    // Set from the route rules: programs named by process rules go in and
    // the rest goes direct (App VPN), so nothing is sealed on Windows.
    bool perApp = false;
};

struct DnsServer {
    std::string tag;
    std::string type;    // udp, tcp
    std::string server;  // IP or host name
    uint16_t port = 53;
    std::string detour;          // outbound tag; empty: straight out
    std::string domainResolver;  // DNS server tag resolving `server` when it is a name
};

struct DnsOptions {
    std::vector<DnsServer> servers;
    std::string final;  // tag; empty: the first server
    bool independentCache = false;
    std::string strategy;  // "", prefer_ipv4, prefer_ipv6, ipv4_only, ipv6_only
};

}  // namespace core
