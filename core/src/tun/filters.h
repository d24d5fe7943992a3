#pragma once
// The Windows Filtering Platform rules of the TUN modes, as plain data: which
// filters seal full TUN (DNS only through the adapter, IPv6 only through it
// when it carries IPv6) and which make the kill switch. Written once here and
// tested on every platform; tun/wfp_win.cpp turns them into FWPM_FILTER0s, the
// recording engine (tests) writes them down.
//
// Lifetimes: filters marked persistent stay when the core dies (and across a
// reboot, until `unblock`); the others live in the core's dynamic session, so
// the filtering engine deletes them when the core's process ends. That is how
// a dead core loses its way to the servers while its block stays.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tun/options.h"

namespace core::tun {

enum class FilterLayer { ConnectV4, ConnectV6, AcceptV4, AcceptV6 };
enum class FilterAction { Permit, Block };

// Conditions on different fields must all hold; several on the same field
// are alternatives (the filtering engine's own rule).
struct FilterCondition {
    enum class Field { Loopback, LocalInterface, App, RemoteAddress, RemotePort, LocalPort, Protocol, IcmpType };
    Field field = Field::Loopback;
    uint64_t value = 0;  // interface LUID, port, protocol number or ICMP type
    std::string text;    // the program's path, or the remote address
    bool operator==(const FilterCondition&) const = default;
};

struct Filter {
    std::string name;
    FilterLayer layer = FilterLayer::ConnectV4;
    uint8_t weight = 0;  // within our sublayer: the heaviest match decides
    FilterAction action = FilterAction::Block;
    std::vector<FilterCondition> conditions;
    bool persistent = false;
    bool operator==(const Filter&) const = default;
};

struct FilterPlan {
    uint64_t adapter = 0;      // the TUN adapter's LUID
    std::string core;          // this program's path: its own connections pass
    bool adapterHasIPv6 = false;
    bool seal = false;         // full TUN: DNS and IPv6 leave only through the adapter
    bool killSwitch = false;
    std::vector<TunInbound::Server> servers;  // the kill switch's way out
};

// The filters for a plan, in a fixed order.
std::vector<Filter> TunFilters(const FilterPlan& plan);

// One line per filter: "<layer> <permit|block> w=<weight> <persistent|dynamic> <name>: <conditions>".
std::string DescribeFilter(const Filter& f);
const char* LayerName(FilterLayer l);

inline constexpr const char* kFilterProviderName = "Tunvora";
inline constexpr const char* kFilterSublayerName = "Tunvora TUN";

using FilterStatus = std::expected<void, std::string>;

// The filtering engine, behind a seam: the real one (Windows) talks to the
// base filtering engine; the recording one writes each call to a file.
class FilterEngine {
public:
    virtual ~FilterEngine() = default;
    // Puts the filters in place. Persistent ones replace whatever of ours a
    // killed run left, in one transaction; the dynamic ones go into this
    // engine's dynamic session, which lasts until removeAll, release or the
    // end of the process.
    virtual FilterStatus install(const std::vector<Filter>& filters) = 0;
    // Our provider, sublayer and every filter in it, in one transaction;
    // nothing of anybody else's. Nothing to do when none is there.
    virtual FilterStatus removeAll() = 0;
    // Ends the dynamic session and leaves the persistent filters: the block
    // of a core whose client went away without a goodbye.
    virtual void release() = 0;
    // Whether a persistent filter of ours is in place.
    virtual bool present() = 0;
};

// The recording one when a test build is given TUNVORA_WFP_RECORD, else the
// system's (Windows); nullptr where there is none.
std::unique_ptr<FilterEngine> MakeFilterEngine();
std::unique_ptr<FilterEngine> MakeRecordingFilterEngine(const std::string& path);
#ifdef _WIN32
std::unique_ptr<FilterEngine> MakeSystemFilterEngine();
#endif

}  // namespace core::tun
