#pragma once
// Fixed values that several packages share, each written once.

namespace utils {

// The application id: the shortcut (desktop entry) and every toast carry it.
inline constexpr const char* kAppID = "tunvora.vpn.client";

// The plain-DNS resolvers of the TUN modes unless the settings name others.
// The global pair is reached through the proxy (and directly for
// bootstrapping); the in-country pair is the optional fallback.
inline constexpr const char* kDnsGlobal = "8.8.8.8";            // Google Public DNS
inline constexpr const char* kDnsGlobal2 = "1.1.1.1";           // Cloudflare
inline constexpr const char* kDnsInCountry1 = "178.22.122.100";  // Shecan, operated in Iran
inline constexpr const char* kDnsInCountry2 = "185.51.200.2";    // Shecan's second address

}  // namespace utils
