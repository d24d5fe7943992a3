#pragma once
// What the two TUN modes add to the proxy-mode document: the TUN inbound,
// routing with DNS interception, per-application rules and the DNS section.

#include <string>
#include <utility>
#include <vector>

#include "sbox/config.h"
#include "utils/defaults.h"

namespace sbox {

// The plain-DNS resolvers named by the DNS section (see utils/defaults.h).
struct DnsResolvers {
    std::string Global = utils::kDnsGlobal;
    std::string Global2 = utils::kDnsGlobal2;
    std::string InCountry1 = utils::kDnsInCountry1;
    std::string InCountry2 = utils::kDnsInCountry2;
};

struct TunOptions {
    std::string InterfaceName;
    int MTU = 0;
    std::string Stack;
    std::vector<std::string> Address;
    bool AutoRoute = false;
    bool StrictRoute = false;
    bool AutoDetectInterface = false;
    bool UseIranFallback = false;
    std::vector<std::string> IncludeApps;  // empty: every program goes through the tunnel
    DnsResolvers Resolvers;
};

// The device every TUN start of the engine asks for: "singbox_tun", MTU 9000,
// the system stack, 172.18.0.1/30 and fdfe:dcba:9876::1/126, auto route on,
// strict route off, auto-detect interface on. Fallback and apps are left off.
TunOptions EngineTunOptions();

// Adds the TUN parts to cfg in place; does nothing when either is null.
void ApplyTunMode(Config* cfg, const TunOptions* opts);

// Splits application entries into process names and full paths (an entry
// holding '/', '\\' or ':' is a path). Entries are trimmed of Unicode white
// space, blanks skipped and repeats of the same kind that differ only in
// (Unicode) letter case dropped; first-seen order is kept.
std::pair<std::vector<std::string>, std::vector<std::string>> splitAppMatchers(const std::vector<std::string>& apps);

}  // namespace sbox
