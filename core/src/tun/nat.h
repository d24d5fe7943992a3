#pragma once
// The address translation behind the "system" stack: each TCP flow that
// enters the device gets a port on a fake peer address, and its packets are
// rewritten to reach the core's own listener through the kernel. Fixed-size
// port table; the lookup from flow to port allocates only when a flow starts.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

namespace core::tun {

struct FlowKey {
    std::array<uint8_t, 16> src{};
    std::array<uint8_t, 16> dst{};
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    bool v6 = false;
    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& k) const noexcept;
};

struct NatEntry {
    FlowKey key;
    bool used = false;
    uint8_t fins = 0;  // 1: the app sent FIN, 2: the listener did
    bool reset = false;
    uint32_t lastSeen = 0;  // seconds
};

class NatTable {
public:
    // Ports handed out on the fake peer: [first, last].
    explicit NatTable(uint16_t first = 10000, uint16_t last = 65535);

    // The port of an existing flow; for a SYN without one, a fresh port.
    // 0: no flow and none may start (not a SYN, or the table is full).
    uint16_t forward(const FlowKey& key, bool syn, uint32_t now);
    // The flow a listener-side packet to this fake peer port belongs to.
    NatEntry* reverse(uint16_t port);
    // Records FIN/RST of a packet on the flow at port.
    void note(uint16_t port, uint8_t tcpFlags, bool fromApp, uint32_t now);

    std::size_t live() const { return map_.size(); }

    // Closed flows are freed this long after their last packet, idle ones later.
    uint32_t closedLinger = 60;
    uint32_t idleLimit = 900;

private:
    bool expired(const NatEntry& e, uint32_t now) const;
    void release(uint16_t port);

    uint16_t first_;
    uint16_t last_;
    uint32_t cursor_;
    std::vector<NatEntry> entries_;  // by port - first_
    std::unordered_map<FlowKey, uint16_t, FlowKeyHash> map_;
};

}  // namespace core::tun
