/*
 * Turns a plan for the TUN modes into an ordered list of filters, and a filter into one line of
 * text. TunFilters picks one of two rule sets, killSwitch or seal, which append to a Builder;
 * nothing here talks to the system. Both sets rest on weight: heavier permits cut ways through
 * lighter blocks, so a changed weight can close a way or open one. DescribeFilter relies on the
 * rule sets placing alternatives on one field next to each other.
 */
#include "tun/filters.h"

#include <cstdio>

#include <asio/ip/address.hpp>

namespace core::tun {
namespace {

using Field = FilterCondition::Field;

constexpr uint8_t kTcp = 6, kUdp = 17, kIcmpV6 = 58;

// Weights inside our sublayer: the heaviest matching filter decides.
constexpr uint8_t kWay = 15;      // loopback, the adapter, the servers
// Must stay above kSealDns and kSealV6: with a lower weight the DNS block would win over the
// permits for loopback, the adapter and the core's own look-ups.
constexpr uint8_t kSealWay = 14;  // what the seal lets through
constexpr uint8_t kLink = 12;     // DHCP and neighbour discovery keep the link alive
constexpr uint8_t kSealDns = 10;
constexpr uint8_t kSealV6 = 9;
constexpr uint8_t kBlockAll = 0;

constexpr FilterLayer kConnect[] = {FilterLayer::ConnectV4, FilterLayer::ConnectV6};
constexpr FilterLayer kAll[] = {FilterLayer::ConnectV4, FilterLayer::ConnectV6, FilterLayer::AcceptV4,
                                FilterLayer::AcceptV6};

bool isV6(FilterLayer l) { return l == FilterLayer::ConnectV6 || l == FilterLayer::AcceptV6; }

FilterCondition cond(Field f, uint64_t v = 0, std::string text = {}) { return {f, v, std::move(text)}; }

// Two conditions on one field are alternatives, so a single filter covers both protocols; callers
// add the port, which then has to hold as well.
std::vector<FilterCondition> tcpOrUdp() { return {cond(Field::Protocol, kTcp), cond(Field::Protocol, kUdp)}; }

struct Builder {
    std::vector<Filter> out;
    void add(FilterLayer l, const char* name, uint8_t w, FilterAction a, std::vector<FilterCondition> c,
             bool persistent) {
        out.push_back({name, l, w, a, std::move(c), persistent});
    }
};

// Blocks everything at weight 0 and permits a few ways out above it. The persistent flag splits
// the set: the block, loopback, DHCP and neighbour discovery outlive the core, while the permits
// for the adapter and the servers go with it.
void killSwitch(Builder& b, const FilterPlan& p) {
    const auto permit = FilterAction::Permit;
    for (auto l : kAll) b.add(l, "loopback", kWay, permit, {cond(Field::Loopback)}, true);
    // Only while the core lives: dynamic.
    for (auto l : kAll) b.add(l, "the adapter", kWay, permit, {cond(Field::LocalInterface, p.adapter)}, false);
    // A host that parses as an address gets one filter, in the connect layer of its own family. A
    // host name gets two filters in each connect layer, four in all, because its family and
    // address are not known here.
    for (const auto& s : p.servers) {
        asio::error_code ec;
        auto a = asio::ip::make_address(s.host, ec);
        for (auto l : kConnect) {
            if (!ec && a.is_v6() != isV6(l)) continue;
            std::vector<FilterCondition> c{cond(Field::App, 0, p.core)};
            // Without this condition, as for a host name, the core may reach any address, but
            // still only on the server's port.
            if (!ec) c.push_back(cond(Field::RemoteAddress, 0, a.to_string()));
            c.push_back(cond(Field::RemotePort, s.port));
            for (auto& x : tcpOrUdp()) c.push_back(x);
            b.add(l, "the core to its server", kWay, permit, std::move(c), false);
            // A server named by host: its name is looked up again on a reconnect.
            if (ec)
                b.add(l, "the core's lookup of its server", kWay, permit,
                      {cond(Field::App, 0, p.core), cond(Field::RemotePort, 53)}, false);
        }
    }
    for (auto l : {FilterLayer::ConnectV4, FilterLayer::AcceptV4})
        b.add(l, "DHCP", kLink, permit,
              {cond(Field::Protocol, kUdp), cond(Field::LocalPort, 68), cond(Field::RemotePort, 67)}, true);
    // IPv6 cannot resolve a neighbour or find a router without ICMPv6, so blocking these messages
    // would cut the link itself and the way to the servers with it.
    for (auto l : {FilterLayer::ConnectV6, FilterLayer::AcceptV6}) {
        b.add(l, "DHCPv6", kLink, permit,
              {cond(Field::Protocol, kUdp), cond(Field::LocalPort, 546), cond(Field::RemotePort, 547)}, true);
        std::vector<FilterCondition> nd{cond(Field::Protocol, kIcmpV6)};
        // Types 133 to 136 are alternatives on one field; the ICMPv6 protocol condition must hold
        // as well.
        for (uint64_t type = 133; type <= 136; ++type) nd.push_back(cond(Field::IcmpType, type));
        b.add(l, "neighbour discovery", kLink, permit, std::move(nd), true);
    }
    // No conditions means every packet of the layer matches. It is persistent, so the block still
    // stands once the dynamic permits have gone.
    for (auto l : kAll) b.add(l, "everything else", kBlockAll, FilterAction::Block, {}, true);
}

// Windows asks every interface's DNS servers: port 53 leaves only through
// the adapter (and from the core itself, which resolves its server's name).
void seal(Builder& b, const FilterPlan& p) {
    const auto permit = FilterAction::Permit;
    for (auto l : kConnect) {
        b.add(l, "loopback", kSealWay, permit, {cond(Field::Loopback)}, false);
        b.add(l, "the adapter", kSealWay, permit, {cond(Field::LocalInterface, p.adapter)}, false);
        // True only in the IPv6 layer and only when the adapter carries no IPv6; it then decides
        // both the core's permit and the extra block below.
        bool v6Sealed = isV6(l) && !p.adapterHasIPv6;
        std::vector<FilterCondition> core{cond(Field::App, 0, p.core)};
        // Normally the core needs a permit for port 53 alone, since its other traffic meets no
        // block here. With IPv6 sealed, the weight 9 block would also stop its connections to
        // servers over IPv6, so the port condition is left out and the permit covers them.
        if (!v6Sealed) core.push_back(cond(Field::RemotePort, 53));
        b.add(l, v6Sealed ? "the core" : "the core's lookups", kSealWay, permit, std::move(core), false);
        auto dns = tcpOrUdp();
        dns.push_back(cond(Field::RemotePort, 53));
        b.add(l, "DNS outside the adapter", kSealDns, FilterAction::Block, std::move(dns), false);
        // An adapter without IPv6 has no route for it: it would leave by the uplink.
        if (v6Sealed) b.add(l, "IPv6 outside the adapter", kSealV6, FilterAction::Block, {}, false);
    }
}

std::string protocolName(uint64_t p) {
    switch (p) {
        case kTcp: return "tcp";
        case kUdp: return "udp";
        case kIcmpV6: return "icmpv6";
        default: return std::to_string(p);
    }
}

std::string conditionText(const FilterCondition& c) {
    // Sixteen hex digits and the terminating zero take 17 bytes, so 24 are enough.
    char luid[24];
    switch (c.field) {
        case Field::Loopback: return "loopback";
        case Field::LocalInterface:
            std::snprintf(luid, sizeof luid, "%016llx", static_cast<unsigned long long>(c.value));
            return std::string("interface=") + luid;
        case Field::App: return "app=" + c.text;
        case Field::RemoteAddress: return "remote=" + c.text;
        case Field::RemotePort: return "remote-port=" + std::to_string(c.value);
        case Field::LocalPort: return "local-port=" + std::to_string(c.value);
        case Field::Protocol: return "protocol=" + protocolName(c.value);
        case Field::IcmpType: return "icmp-type=" + std::to_string(c.value);
    }
    return "?";
}

}  // namespace

// With neither flag set the list is empty; with both set the kill switch alone is built.
std::vector<Filter> TunFilters(const FilterPlan& plan) {
    Builder b;
    // The kill switch blocks everything the seal would, and more; the seal's
    // wider permit for the core would open a hole in it.
    if (plan.killSwitch) killSwitch(b, plan);
    else if (plan.seal) seal(b, plan);
    // A member of a local object is not moved on return by itself; without std::move the whole
    // vector would be copied.
    return std::move(b.out);
}

const char* LayerName(FilterLayer l) {
    switch (l) {
        case FilterLayer::ConnectV4: return "connect-v4";
        case FilterLayer::ConnectV6: return "connect-v6";
        case FilterLayer::AcceptV4: return "accept-v4";
        case FilterLayer::AcceptV6: return "accept-v6";
    }
    return "?";
}

std::string DescribeFilter(const Filter& f) {
    std::string s = std::string(LayerName(f.layer)) + (f.action == FilterAction::Permit ? " permit" : " block") +
                     " w=" + std::to_string(f.weight) + (f.persistent ? " persistent " : " dynamic ") + f.name + ":";
    if (f.conditions.empty()) return s + " all";
    // Alternatives on one field read as one condition: protocol=tcp|udp.
    for (std::size_t i = 0; i < f.conditions.size(); ++i) {
        const auto& c = f.conditions[i];
        // Only neighbours are joined, so alternatives kept apart in the list would be printed as
        // separate conditions.
        bool sameAsPrevious = i > 0 && f.conditions[i - 1].field == c.field;
        std::string text = conditionText(c);
        // The conditions protocol 6, protocol 17 and remote port 53 come out as " protocol=tcp|udp
        // remote-port=53". A text without "=" is kept whole, because find returns npos and npos +
        // 1 wraps to 0.
        s += sameAsPrevious ? "|" + text.substr(text.find('=') + 1) : " " + text;
    }
    return s;
}

}  // namespace core::tun
