#pragma once
// The TUN device and, with auto_route, the routing that sends the machine's
// traffic into it; whatever a Device set up it takes down again when it is
// destroyed (and also what a killed earlier run left behind).
// Linux: a tun device, addresses, links, routes and policy rules set with the
// iproute2 `ip` tool. Windows: a wintun adapter and session, its addresses,
// routes and DNS set through the IP Helper API (tun/netconfig.h).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>

#include "tun/options.h"

namespace core::tun {

// Sockets carrying this mark bypass the device; the table holds its routes.
inline constexpr uint32_t kBypassMark = 0x7476;
inline constexpr uint32_t kRouteTable = 0x7476;
inline constexpr uint32_t kRulePriority = 9000;

#ifndef _WIN32
struct ToolRun {
    int status = 127;    // the exit status; 127: the tool could not run
    std::string output;  // standard output and error, trailing blanks cut
};
// Runs a system tool (its path, else its name on PATH) with input on its
// standard input; fails only when it cannot be started.
std::expected<ToolRun, std::string> RunTool(const std::string& path, const std::vector<std::string>& args,
                                            const std::string& input = {});

// Runs the `ip` tool; its error output on failure.
std::expected<std::string, std::string> RunIp(const std::vector<std::string>& args);
#endif

struct Network {
    asio::ip::address local;  // the device's own address
    asio::ip::address peer;   // the next address in its prefix: the NAT's fake peer
    int prefix = 0;
};

// Splits "172.18.0.1/30" into the device address and a peer in the same prefix.
std::expected<Network, std::string> ParseNetwork(const std::string& cidr);

class Device {
public:
    static std::expected<std::unique_ptr<Device>, std::string> Open(const TunInbound& cfg);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<Network>& networks() const { return networks_; }
    // The interface the main table's default route leaves by (empty: none).
    const std::string& defaultInterface() const { return defaultIf_; }

#ifdef _WIN32
    // The session's read event (owned by the session: duplicate it to keep it).
    void* readEvent() const;
    // One packet into buf: its length, 0 when none waits, -1 when the adapter is gone.
    long receive(uint8_t* buf, std::size_t cap);
    // False when the ring is full: the packet is dropped.
    bool send(const uint8_t* data, std::size_t n);

private:
    struct Win;
    std::unique_ptr<Win> win_;
    Device();
    std::expected<void, std::string> configure(const TunInbound& cfg);
    std::string name_;
    std::vector<Network> networks_;
    std::string defaultIf_;
};
#else
    int fd() const { return fd_; }
    // Hands the descriptor to the caller (an asio descriptor); Device still cleans up routing.
    int release();

private:
    Device() = default;
    std::expected<void, std::string> configure(const TunInbound& cfg);
    void teardown();
    void startGuard();
    void stopGuard();
    void startWatch();
    void stopWatch();
    void repair();

    int fd_ = -1;
    std::string name_;
    std::vector<Network> networks_;
    std::string defaultIf_;
    bool rules4_ = false;
    bool rules6_ = false;
    bool killSwitch_ = false;  // our block is in place
    // A forked helper that removes the rules if this process dies without
    // doing it (SIGKILL): the device and its routes go by themselves then.
    // The kill switch's block is left in place.
    int guardPipe_ = -1;
    int guardPid_ = -1;
    // Watches netlink and puts back rules and routes others remove.
    std::thread watch_;
    int watchWake_ = -1;
};
#endif

#ifndef _WIN32
// Removes rules our priority and table left behind by a run that was killed.
void RemoveStaleRules();

// Default-route interface of the main table for the family, from `ip route`.
std::string DefaultInterface(bool v6);
#endif

}  // namespace core::tun
