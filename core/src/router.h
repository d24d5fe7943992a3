#pragma once
// Picks the outbound for a connection from the route rules, in list order;
// without a matching rule the route's final outbound, else the first one.

#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "config.h"

namespace core {

struct RouteDecision {
    std::size_t outbound = 0;  // index into the outbound list
    bool reject = false;
    std::string rule;  // "final" or "rules[N]"
};

class Router {
public:
    Router(const std::vector<Outbound>& outbounds, const std::optional<Route>& route);
    RouteDecision decide(const std::string& inboundTag, const Target& target) const;

private:
    std::size_t indexOf(const std::string& tag) const;
    std::vector<std::string> tags_;
    std::optional<Route> route_;
    std::size_t final_ = 0;
};

bool CIDRContains(const CIDR& c, const asio::ip::address& ip);

}  // namespace core
