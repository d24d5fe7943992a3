#pragma once
// Traffic accounting for the controller. The core runs on one thread, so
// plain counters suffice.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "address.h"

namespace core {

struct ConnInfo {
    uint64_t id = 0;
    std::string inboundType;  // "socks", "http"
    std::string inboundTag;
    std::string outboundTag;
    std::string sourceIP;
    uint16_t sourcePort = 0;
    Target target;
    uint64_t upload = 0;
    uint64_t download = 0;
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
};

class Tracker {
public:
    uint64_t uploadTotal = 0;
    uint64_t downloadTotal = 0;
    // Rates over the last whole second, refreshed by the controller's sampler.
    uint64_t upRate = 0;
    uint64_t downRate = 0;

    uint64_t nextId() { return ++lastId_; }
    void add(ConnInfo* c) { live_[c->id] = c; }
    void remove(ConnInfo* c) { live_.erase(c->id); }
    const std::map<uint64_t, ConnInfo*>& live() const { return live_; }

    void addUp(ConnInfo& c, uint64_t n) {
        c.upload += n;
        uploadTotal += n;
    }
    void addDown(ConnInfo& c, uint64_t n) {
        c.download += n;
        downloadTotal += n;
    }

private:
    uint64_t lastId_ = 0;
    std::map<uint64_t, ConnInfo*> live_;
};

// Registers a connection for its lifetime.
class Tracked {
public:
    Tracked(Tracker& t, ConnInfo& c) : t_(t), c_(c) { t_.add(&c_); }
    ~Tracked() { t_.remove(&c_); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

private:
    Tracker& t_;
    ConnInfo& c_;
};

}  // namespace core
