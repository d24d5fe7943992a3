#pragma once
// Route rules for connections of the TUN inbound, in list order: inbound,
// network, port, ip_cidr, domain, process_name and process_path conditions;
// route, reject and hijack-dns actions; the final outbound otherwise.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "address.h"
#include "config.h"
#include "tun/process.h"

namespace core::tun {

struct Metadata {
    std::string inbound;
    std::string network;  // "tcp" or "udp"
    Target target;
    // The socket's owner once looked up (holding nothing when none was
    // found); needed only when a rule with process conditions is reached.
    std::optional<std::optional<ProcessInfo>> owner;
};

struct Verdict {
    enum class Action { Route, Reject, HijackDNS };
    Action action = Action::Route;
    std::size_t outbound = 0;  // index into the outbounds, for Route
    std::string rule;          // "rules[N]" or "final"
    std::string processPath;   // when the owner was looked up
    // A process rule was reached without an owner: look it up, set
    // Metadata::owner and decide again.
    bool needsOwner = false;
};

class RuleMatcher {
public:
    RuleMatcher(const std::vector<Outbound>& outbounds, const std::optional<Route>& route);
    Verdict decide(const Metadata& m) const;

private:
    std::size_t indexOf(const std::string& tag) const;
    std::vector<std::string> tags_;
    std::optional<Route> route_;
    std::size_t final_ = 0;
};

}  // namespace core::tun
