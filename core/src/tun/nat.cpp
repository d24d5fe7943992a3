#include "nat.h"

namespace core::tun {

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
    // FNV-1a over the fields that differ between flows.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const uint8_t* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            h ^= p[i];
            h *= 1099511628211ull;
        }
    };
    std::size_t al = k.v6 ? 16 : 4;
    mix(k.src.data(), al);
    mix(k.dst.data(), al);
    uint8_t ports[5] = {static_cast<uint8_t>(k.srcPort >> 8), static_cast<uint8_t>(k.srcPort),
                        static_cast<uint8_t>(k.dstPort >> 8), static_cast<uint8_t>(k.dstPort), k.v6};
    mix(ports, sizeof ports);
    return static_cast<std::size_t>(h);
}

NatTable::NatTable(uint16_t first, uint16_t last)
    : first_(first), last_(last), cursor_(0), entries_(static_cast<std::size_t>(last - first) + 1) {
    map_.reserve(4096);
}

bool NatTable::expired(const NatEntry& e, uint32_t now) const {
    uint32_t idle = now - e.lastSeen;
    if (e.reset || e.fins == 3) return idle >= closedLinger;
    return idle >= idleLimit;
}

void NatTable::release(uint16_t port) {
    NatEntry& e = entries_[port - first_];
    map_.erase(e.key);
    e = NatEntry{};
}

uint16_t NatTable::forward(const FlowKey& key, bool syn, uint32_t now) {
    auto it = map_.find(key);
    if (it != map_.end()) {
        NatEntry& e = entries_[it->second - first_];
        // A fresh SYN on a flow that was closed is a new connection.
        if (!(syn && (e.reset || e.fins == 3))) {
            e.lastSeen = now;
            return it->second;
        }
        release(it->second);
    }
    if (!syn) return 0;
    std::size_t n = entries_.size();
    for (std::size_t tries = 0; tries < n; ++tries) {
        std::size_t i = cursor_;
        cursor_ = static_cast<uint32_t>((cursor_ + 1) % n);
        NatEntry& e = entries_[i];
        uint16_t port = static_cast<uint16_t>(first_ + i);
        if (e.used) {
            if (!expired(e, now)) continue;
            release(port);
        }
        e.key = key;
        e.used = true;
        e.lastSeen = now;
        map_.emplace(key, port);
        return port;
    }
    return 0;
}

NatEntry* NatTable::reverse(uint16_t port) {
    if (port < first_ || port > last_) return nullptr;
    NatEntry& e = entries_[port - first_];
    return e.used ? &e : nullptr;
}

void NatTable::note(uint16_t port, uint8_t tcpFlags, bool fromApp, uint32_t now) {
    NatEntry* e = reverse(port);
    if (!e) return;
    e->lastSeen = now;
    if (tcpFlags & 0x04) e->reset = true;
    if (tcpFlags & 0x01) e->fins |= fromApp ? 1 : 2;
}

}  // namespace core::tun
