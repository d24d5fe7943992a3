#pragma once
// The Windows network settings of the TUN adapter behind one seam: its
// addresses, interface metric and MTU, routes, DNS servers, the uplink the
// core's own connections leave by, and change notifications. The real one
// calls the IP Helper API, resolved at run time; in a test build with
// TUNVORA_NETCONFIG_RECORD set, a recording one writes each call to that file instead and keeps what
// it was told in "<file>.state", so that a test sees the calls and a later run
// sees what a killed one left on the adapter.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace core::tun {

struct IpPrefix {
    asio::ip::address addr;
    int length = 0;
    std::string text() const { return addr.to_string() + "/" + std::to_string(length); }
    bool operator==(const IpPrefix&) const = default;
};

using NetStatus = std::expected<void, std::string>;

// A change subscription; destroying it ends the notifications.
class NetWatch {
public:
    virtual ~NetWatch() = default;
};

class NetConfig {
public:
    virtual ~NetConfig() = default;
    // What is on the adapter now, ours or a killed run's.
    virtual std::vector<IpPrefix> addresses(uint64_t luid) = 0;
    virtual std::vector<IpPrefix> routes(uint64_t luid) = 0;
    // Addresses go on without duplicate-address detection.
    virtual NetStatus addAddress(uint64_t luid, const IpPrefix& p) = 0;
    virtual NetStatus removeAddress(uint64_t luid, const IpPrefix& p) = 0;
    virtual NetStatus setInterface(uint64_t luid, bool v6, uint32_t metric, uint32_t mtu) = 0;
    virtual NetStatus addRoute(uint64_t luid, const IpPrefix& p) = 0;
    virtual NetStatus removeRoute(uint64_t luid, const IpPrefix& p) = 0;
    // Empty servers: clear the adapter's DNS servers.
    virtual NetStatus setDns(uint64_t luid, const std::string& guid, bool v6,
                             const std::vector<asio::ip::address>& servers) = 0;
    virtual void flushDns() = 0;
    // A firewall rule that lets this program accept TCP on the adapter's own
    // addresses (the stack hands every connection to a listener there, and a
    // firewall's default blocks unsolicited inbound connections); removing
    // takes every rule of that name, a killed run's too.
    virtual NetStatus allowInbound(const std::string& rule, const std::vector<asio::ip::address>& local) = 0;
    virtual void removeInbound(const std::string& rule) = 0;
    // The interface index of the family's best default route other than the
    // adapter's: the uplink. 0 when there is none.
    virtual uint32_t uplink(bool v6, uint64_t skipLuid) = 0;
    // Calls `changed` from a system thread after a route or interface change.
    virtual std::unique_ptr<NetWatch> watch(std::function<void()> changed) = 0;
};

// The recording one when TUNVORA_NETCONFIG_RECORD names a file, else the real one.
std::unique_ptr<NetConfig> MakeNetConfig();
std::unique_ptr<NetConfig> MakeRecordingNetConfig(const std::string& path);
#ifdef _WIN32
std::unique_ptr<NetConfig> MakeSystemNetConfig();
#endif

}  // namespace core::tun
