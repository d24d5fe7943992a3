#pragma once
// Built-in settings: where the client finds its services and who it is.
//
// Compiled-in defaults, overridden by one INI file, the first that exists of:
//   1. the path in the environment variable TUNVORA_SETTINGS;
//   2. "tunvora.ini" beside the executable;
//   3. $XDG_CONFIG_HOME/Tunvora/tunvora.ini (~/.config when unset;
//      %APPDATA%\Tunvora\tunvora.ini on Windows).
// Files are not merged: keys missing from the chosen file keep their defaults.
// A file that cannot be read or is malformed is reported in the log and the
// defaults are used.
//
// File format (keys without regard to case; "#" or ";" start a comment line;
// a value may be wrapped in double quotes to keep leading/trailing blanks):
//
//   [backend]
//   url = https://api.tunvora.app          ; account backend, no trailing slash
//   [status]
//   url = https://status.tunvora.app/metrics
//   credential = <60-character Base64 text> ; scrambled password, see statusKey
//   key = <7 characters>
//   [release]
//   repo = Tunvora/APP                      ; owner/name
//   api = https://api.github.com            ; https, or http to this machine only
//   public_key = <Base64 of 32 bytes>       ; the Ed25519 key releases are signed with
//   [links]
//   support = https://t.me/tunvora_support
//   website = https://tunvora.app
//   [discord]
//   client_id = <19 digits>                 ; "0" switches rich presence off
//   [app]
//   instance_key = <32 characters>
//   [dns]                                   ; plain DNS resolvers of the TUN modes (IP addresses)
//   global = <IP address>                   ; reached through the proxy, and directly to bootstrap
//   global2 = <IP address>
//   in_country1 = <IP address>              ; the optional in-country fallback pair
//   in_country2 = <IP address>              ; (defaults: utils/defaults.h)
//   [latency]
//   url = http://cp.cloudflare.com/generate_204 ; the latency test's probe, plain http; empty: no test
//
// The status credential is deliberately not compiled in: without a settings
// file it is empty and the status panel cannot authenticate.

#include <string>

#include "utils/error.h"

namespace settings {

struct Settings {
    std::string backendURL;        // account backend base address
    std::string statusURL;         // status service metrics endpoint (full URL)
    std::string statusCredential;  // Base64 of the password XOR-ed with statusKey
    std::string statusKey;         // the 7-byte scrambling key
    std::string releaseRepo;       // "owner/name" of the release repository
    std::string releaseAPI;        // REST API base of the release host
    std::string releasePublicKey;  // Base64 of the Ed25519 key that signs release assets
    std::string supportURL;        // support channel
    std::string websiteURL;        // product website
    std::string discordClientID;   // Discord application id
    std::string instanceKey;       // single-instance key, 32 characters
    std::string dnsGlobal;         // TUN-mode resolvers, IP addresses
    std::string dnsGlobal2;
    std::string dnsInCountry1;
    std::string dnsInCountry2;
    std::string latencyURL;        // what the latency test fetches through each server; empty: no test
};

// The compiled-in values.
Settings Defaults();

// The defaults overridden by the file at path.
utils::Result<Settings> LoadFrom(const std::string& path);

// The settings file Get() reads, by the order above; empty when none exists.
std::string FindFile();

// The program's settings, loaded once on first use; thread-safe.
const Settings& Get();

// "owner/name" of letters, digits, "-", "_" and "." (the release repository).
bool ValidRepo(const std::string& v);
// An http:// address whose host is this machine (127.0.0.1, ::1, localhost).
bool IsLoopbackHTTP(const std::string& url);

}  // namespace settings
