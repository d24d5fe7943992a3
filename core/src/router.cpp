#include "router.h"

#include <algorithm>

#include "http_parse.h"

namespace core {

Router::Router(const std::vector<Outbound>& outbounds, const std::optional<Route>& route) : route_(route) {
    for (const auto& o : outbounds) tags_.push_back(o.tag);
    if (route_ && !route_->final.empty()) final_ = indexOf(route_->final);
}

std::size_t Router::indexOf(const std::string& tag) const {
    auto it = std::find(tags_.begin(), tags_.end(), tag);
    return it == tags_.end() ? 0 : static_cast<std::size_t>(it - tags_.begin());
}

bool CIDRContains(const CIDR& c, const asio::ip::address& ip) {
    std::array<uint8_t, 16> a{};
    if (ip.is_v4()) {
        if (c.v6) return false;
        auto b = ip.to_v4().to_bytes();
        std::copy(b.begin(), b.end(), a.begin());
    } else {
        if (!c.v6) return false;
        a = ip.to_v6().to_bytes();
    }
    int bits = c.prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (c.addr[i] & mask)) return false;
    }
    return true;
}

RouteDecision Router::decide(const std::string& inboundTag, const Target& target) const {
    RouteDecision d;
    d.outbound = final_;
    d.rule = "final";
    if (!route_) return d;
    auto ip = target.ip();
    for (std::size_t i = 0; i < route_->rules.size(); ++i) {
        const RouteRule& r = route_->rules[i];
        // Listener connections carry no process: such rules cannot match them.
        if (!r.processName.empty() || !r.processPath.empty()) continue;
        if (!r.inbound.empty() && std::find(r.inbound.begin(), r.inbound.end(), inboundTag) == r.inbound.end()) continue;
        if (!r.network.empty() && std::find(r.network.begin(), r.network.end(), "tcp") == r.network.end()) continue;
        if (!r.port.empty() && std::find(r.port.begin(), r.port.end(), target.port) == r.port.end()) continue;
        if (!r.domain.empty() &&
            std::none_of(r.domain.begin(), r.domain.end(),
                         [&](const std::string& dm) { return http::EqualsNoCase(dm, target.host); }))
            continue;
        if (!r.ipCIDR.empty() &&
            (!ip || std::none_of(r.ipCIDR.begin(), r.ipCIDR.end(), [&](const CIDR& c) { return CIDRContains(c, *ip); })))
            continue;
        d.rule = "rules[" + std::to_string(i) + "]";
        if (r.action == "route") {
            d.outbound = indexOf(r.outbound);
        } else {
            // reject, and DNS hijacking, which this core does not serve on listeners.
            d.reject = true;
        }
        return d;
    }
    return d;
}

}  // namespace core
