#include "sbox/tun.h"

#include <unordered_set>

#include "utils/unicode.h"

namespace sbox {
namespace {

nlohmann::json dnsServer(const std::string& tag, const std::string& type, const std::string& server,
                         const std::string& detour = {}, const std::string& resolver = {}) {
    nlohmann::json s = {{"tag", tag}, {"type", type}, {"server", server}};
    if (!detour.empty()) s["detour"] = detour;
    if (!resolver.empty()) s["domain_resolver"] = resolver;
    return s;
}

nlohmann::json dnsSection(const TunOptions& o) {
    const DnsResolvers& r = o.Resolvers;
    nlohmann::json servers = nlohmann::json::array({
        dnsServer("bootstrap", "udp", r.Global),
        dnsServer("bootstrap2", "udp", r.Global2),
        dnsServer("remote", "tcp", r.Global, "proxy", "bootstrap"),
        dnsServer("remote2", "tcp", r.Global2, "proxy", "bootstrap2"),
    });
    if (o.UseIranFallback) {
        servers.push_back(dnsServer("bootstrap_ir1", "udp", r.InCountry1));
        servers.push_back(dnsServer("bootstrap_ir2", "udp", r.InCountry2));
        servers.push_back(dnsServer("local", "udp", r.InCountry1));
        servers.push_back(dnsServer("local2", "udp", r.InCountry2));
    }
    return {
        {"final", "remote"},
        {"independent_cache", true},
        {"servers", std::move(servers)},
        {"strategy", "prefer_ipv4"},
    };
}

}  // namespace

TunOptions EngineTunOptions() {
    TunOptions o;
    o.InterfaceName = "singbox_tun";
    o.MTU = 9000;
    o.Stack = "system";
    o.Address = {"172.18.0.1/30", "fdfe:dcba:9876::1/126"};
    o.AutoRoute = true;
    o.StrictRoute = false;
    o.AutoDetectInterface = true;
    return o;
}

void ApplyTunMode(Config* cfg, const TunOptions* opts) {
    if (!cfg || !opts) return;

    Inbound tun;
    tun.Type = "tun";
    tun.Tag = "tun-in";
    tun.InterfaceName = opts->InterfaceName;
    tun.MTU = opts->MTU;
    tun.Address = opts->Address;
    tun.AutoRoute = opts->AutoRoute;
    tun.StrictRoute = opts->StrictRoute;
    tun.Stack = opts->Stack;
    tun.Sniff = true;
    cfg->Inbounds.push_back(std::move(tun));

    if (!cfg->Route) cfg->Route.emplace();
    Route& route = *cfg->Route;
    route.AutoDetectInterface = opts->AutoDetectInterface;
    route.Final = "proxy";
    route.DefaultDomainResolver = "bootstrap";

    RouteRule dns;
    dns.Inbound = {"tun-in"};
    dns.Port = {53};
    dns.Action = "hijack-dns";
    RouteRule netbios;
    netbios.Network = {"udp"};
    netbios.Port = {135, 137, 138, 139, 5353};
    netbios.Action = "reject";
    RouteRule multicast;
    multicast.IPCIDR = {"224.0.0.0/3", "ff00::/8"};
    multicast.Action = "reject";
    route.Rules = {std::move(dns), std::move(netbios), std::move(multicast)};

    auto [names, paths] = splitAppMatchers(opts->IncludeApps);
    if (!names.empty() || !paths.empty()) {
        RouteRule listed;
        listed.Inbound = {"tun-in"};
        listed.ProcessName = std::move(names);
        listed.ProcessPath = std::move(paths);
        listed.Outbound = "proxy";
        RouteRule rest;
        rest.Inbound = {"tun-in"};
        rest.Outbound = "direct";
        route.Rules.push_back(std::move(listed));
        route.Rules.push_back(std::move(rest));
        route.Final = "direct";
    }

    cfg->DNS = dnsSection(*opts);
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitAppMatchers(const std::vector<std::string>& apps) {
    std::vector<std::string> names, paths;
    std::unordered_set<std::string> seenNames, seenPaths;
    for (const auto& raw : apps) {
        std::string entry = utils::trimSpaceUnicode(raw);
        if (entry.empty()) continue;
        bool isPath = entry.find_first_of("/\\:") != std::string::npos;
        auto& seen = isPath ? seenPaths : seenNames;
        if (!seen.insert(utils::toLowerUnicode(entry)).second) continue;
        (isPath ? paths : names).push_back(std::move(entry));
    }
    return {std::move(names), std::move(paths)};
}

}  // namespace sbox
