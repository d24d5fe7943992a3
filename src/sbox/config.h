#pragma once
// The core's configuration document in memory, and its one JSON encoding.
//
// Field order in each record is the order of the keys in the written document.
// Fields marked "omitted when empty" are left out when they hold the empty
// text, zero, false, an empty list or map, or an absent record.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sbox {

// A map of text to any value; written with its keys in ascending byte order.
using AnyMap = nlohmann::json;

// The loopback ports and statistics secret of one run (never written as such).
struct Ports {
    int SOCKS = 0;
    int HTTP = 0;
    int Stats = 0;  // 0: no statistics controller
    std::string StatsSecret;
};

struct Inbound {
    std::string Type;  // always written
    std::string Listen;
    int ListenPort = 0;
    std::string Tag;
    std::string InterfaceName;
    int MTU = 0;
    std::vector<std::string> Address;
    bool AutoRoute = false;
    bool StrictRoute = false;
    std::string Stack;
    bool Sniff = false;
};

struct Transport {
    std::string Type;
    std::string Path;
    std::map<std::string, std::string> Headers;
};

struct TLS {
    bool Enabled = false;  // always written
    std::string ServerName;
    bool Insecure = false;
};

struct Outbound {
    std::string Type;  // always written
    std::string Tag;
    std::string Server;
    int ServerPort = 0;
    std::string UUID;
    std::string Security;
    std::string Flow;
    std::optional<sbox::Transport> Transport;
    std::optional<sbox::TLS> TLS;
};

struct RouteRule {
    std::vector<std::string> Inbound;
    std::string Outbound;
    std::string Action;
    std::vector<std::string> Domain;
    std::vector<std::string> IPCIDR;
    std::vector<std::string> Network;
    std::vector<int> Port;
    std::vector<std::string> ProcessName;
    std::vector<std::string> ProcessPath;
};

struct Route {
    bool AutoDetectInterface = false;
    std::string Final;
    nlohmann::json DefaultDomainResolver;  // any value; null when unset
    std::vector<RouteRule> Rules;
};

struct Config {
    AnyMap Log = AnyMap::object();
    std::vector<sbox::Inbound> Inbounds;
    std::vector<sbox::Outbound> Outbounds;  // always written, even when empty
    std::optional<sbox::Route> Route;
    AnyMap DNS = AnyMap::object();
    AnyMap NTP = AnyMap::object();
    AnyMap Experimental = AnyMap::object();
};

// The document as written to disk: two blanks of indentation, keys in the
// order above, map keys sorted, "<", ">" and "&" escaped as \u003c, \u003e and
// \u0026, and a line feed after the closing brace.
std::string EncodeConfig(const Config& cfg);

// The same encoding for one JSON value (objects keep their key order).
std::string encodeJSON(const nlohmann::ordered_json& v);

}  // namespace sbox
