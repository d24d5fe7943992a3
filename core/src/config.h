#pragma once
// The core's configuration: a strict reader of the sing-box document subset
// the client writes. Anything else is refused with the JSON path of the
// offending value, so a bad document fails at start instead of misbehaving.

#include <array>
#include <cstdint>
#include "expected.h"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tun/options.h"

namespace core {

using UUID = std::array<uint8_t, 16>;

struct TLSOptions {
    bool enabled = false;
    std::string serverName;
    bool insecure = false;
};

struct TransportOptions {
    std::string type;  // "ws" or "http"
    std::string path = "/";
    std::map<std::string, std::string> headers;
};

struct Outbound {
    std::string type;  // vless, vmess, direct, block
    std::string tag;
    std::string server;
    uint16_t serverPort = 0;
    UUID uuid{};
    std::string security;  // vmess: auto, aes-128-gcm, chacha20-poly1305
    std::optional<TransportOptions> transport;
    TLSOptions tls;
};

struct Inbound {
    std::string type;  // socks, http (tun is parsed but refused)
    std::string tag;
    std::string listen = "127.0.0.1";
    uint16_t listenPort = 0;
};

struct CIDR {
    std::array<uint8_t, 16> addr{};  // IPv4 kept in the first four bytes
    bool v6 = false;
    int prefix = 0;
};

struct RouteRule {
    std::vector<std::string> inbound;
    std::vector<std::string> domain;
    std::vector<CIDR> ipCIDR;
    std::vector<std::string> network;
    std::vector<uint16_t> port;
    std::vector<std::string> processName;
    std::vector<std::string> processPath;
    std::string action = "route";  // route, reject, hijack-dns
    std::string outbound;
};

struct Route {
    std::vector<RouteRule> rules;
    std::string final;
    bool autoDetectInterface = false;
    std::string defaultDomainResolver;
};

struct ControllerOptions {
    std::string host;
    uint16_t port = 0;
    std::string secret;
};

struct Config {
    std::string logLevel = "info";
    bool logDisabled = false;
    bool logTimestamp = true;
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    std::optional<Route> route;
    std::optional<ControllerOptions> controller;
    std::vector<TunInbound> tun;
    std::string tunPath;  // JSON path of the first tun inbound, for messages
    std::optional<DnsOptions> dns;
};

// Larger documents are refused before parsing: the parsed form costs several
// times the text, and real documents are far smaller.
inline constexpr std::size_t kMaxDocumentSize = 8u << 20;

// "path: problem" on failure, e.g. "outbounds[0].server_port: must be 1-65535, got 70000".
// The message is one line of bounded length whatever the document holds.
expected<Config, std::string> ParseConfig(std::string_view json);

// What this build cannot run yet, as "path: problem"; empty when it can.
std::string Unsupported(const Config& cfg);

expected<UUID, std::string> ParseUUID(std::string_view text);
expected<CIDR, std::string> ParseCIDR(std::string_view text);

}  // namespace core
