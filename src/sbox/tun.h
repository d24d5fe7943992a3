#pragma once
// What the two TUN modes add to the proxy-mode document: the TUN inbound,
// routing with DNS interception, per-application rules and the DNS section.

#include <string>
#include <utility>
#include <vector>

#include "sbox/config.h"

namespace sbox {

// The plain-DNS resolvers named by the DNS section. The global pair is reached
// through the proxy (and directly for bootstrapping); the in-country pair is
// the optional fallback.
struct DnsResolvers {
    std::string Global = "8.8.8.8";          // Google Public DNS
    std::string Global2 = "1.1.1.1";         // Cloudflare
    std::string InCountry1 = "178.22.122.100";  // Shecan, operated in Iran
    std::string InCountry2 = "185.51.200.2";    // Shecan's second address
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

// Adds the TUN parts to cfg in place; does nothing when either is null.
void ApplyTunMode(Config* cfg, const TunOptions* opts);

// Splits application entries into process names and full paths (an entry
// holding '/', '\\' or ':' is a path). Entries are trimmed of Unicode white
// space, blanks skipped and repeats of the same kind that differ only in
// (Unicode) letter case dropped; first-seen order is kept.
std::pair<std::vector<std::string>, std::vector<std::string>> splitAppMatchers(const std::vector<std::string>& apps);

}  // namespace sbox
