/*
 * Turns a parsed VLESS or VMess link into a proxy outbound and, for a connect, into a complete
 * document on disk with a Handle for it. Both link types are first reduced to LinkParts, so the
 * TLS and transport rules exist once. The four New functions differ only in link type and
 * transport: they take the base document, build the outbound and hand both to finish, which
 * completes and writes the document. OutboundOf instead reads the transport from the link, and
 * BuildLatencyConfig wraps ready outbounds without writing anything.
 */
#include "sbox/builders.h"

#include <algorithm>

namespace sbox {
namespace {

// The common parts of one link, whichever protocol carries them.
struct LinkParts {
    std::string security;  // only "tls" turns TLS on
    std::string host;
    std::string sni;
    std::string type;  // the header type: "http" gives the TCP builders an HTTP transport
    std::string path;
    std::string hostHeader;
};

std::optional<TLS> tlsFor(const LinkParts& l) {
    // The match is exact and case-sensitive. With no TLS value the encoder leaves out the "tls"
    // key altogether.
    if (l.security != "tls") return std::nullopt;
    TLS t;
    t.Enabled = true;
    // A link to host a.example with no SNI gets the server name a.example; an SNI of b.example
    // would replace it.
    t.ServerName = l.sni.empty() ? l.host : l.sni;
    return t;
}

Transport transportOf(const std::string& type, const LinkParts& l) {
    Transport t;
    t.Type = type;
    t.Path = l.path.empty() ? "/" : l.path;
    // The same fallback as for the server name: an explicit host header wins over the server's
    // address.
    const std::string& host = l.hostHeader.empty() ? l.host : l.hostHeader;
    if (!host.empty()) t.Headers["Host"] = host;
    return t;
}

std::optional<Transport> tcpTransport(const LinkParts& l) {
    // No value means plain TCP, and no "transport" key is written.
    if (l.type != "http") return std::nullopt;
    return transportOf("http", l);
}

utils::Result<std::unique_ptr<Handle>> finish(Config cfg, Outbound proxy, const Ports& ports, const TunOptions* tun) {
    // BuildBaseConfig leaves the outbounds empty, so for the builders below the proxy comes first
    // and "direct" second.
    cfg.Outbounds.push_back(std::move(proxy));
    // Looks by tag, so a document that already brings a "direct" outbound does not get a second
    // one under that tag.
    bool hasDirect = std::any_of(cfg.Outbounds.begin(), cfg.Outbounds.end(),
                                 [](const Outbound& o) { return o.Tag == "direct"; });
    if (!hasDirect) {
        Outbound direct;
        direct.Type = "direct";
        direct.Tag = "direct";
        cfg.Outbounds.push_back(std::move(direct));
    }
    // The overlay has to come after the outbounds are complete and before the write, or the file
    // would lack it.
    ApplyTunMode(&cfg, tun);
    auto path = WriteConfigTemp(cfg);
    if (!path) return std::unexpected(path.error());
    return std::make_unique<Handle>(*path, ports);
}

LinkParts partsOf(const urlparse::Vless& l) {
    // The values follow the member order of LinkParts. All are strings, so reordering the members
    // would mix them up without a compile error.
    return {l.Security, l.Host, l.SNI, l.Type, l.Path, l.HostHeader};
}

LinkParts partsOf(const urlparse::VMess& l) {
    // VMess keeps its TLS switch in the field TLS, where VLESS uses Security.
    return {l.TLS, l.Host, l.SNI, l.Type, l.Path, l.HostHeader};
}

Outbound vlessOutbound(const urlparse::Vless& l) {
    Outbound o;
    o.Type = "vless";
    o.Tag = "proxy";
    o.Server = l.Host;
    o.ServerPort = l.Port;
    o.UUID = l.ID;
    o.TLS = tlsFor(partsOf(l));
    return o;
}

Outbound vmessOutbound(const urlparse::VMess& l) {
    Outbound o;
    o.Type = "vmess";
    o.Tag = "proxy";
    o.Server = l.Host;
    o.ServerPort = l.Port;
    o.UUID = l.ID;
    // This is the outbound's own "security" key, unrelated to LinkParts::security, which decides
    // on TLS.
    o.Security = "auto";
    o.TLS = tlsFor(partsOf(l));
    return o;
}

Outbound tagged(Outbound o, const std::string& tag) {
    o.Tag = tag;
    return o;
}

}  // namespace

Outbound OutboundOf(const urlparse::Link& link, const std::string& tag) {
    if (const auto* v = std::get_if<urlparse::VMess>(&link)) {
        Outbound o = tagged(vmessOutbound(*v), tag);
        // VMess names the network in Net and the header type in Type; VLESS below uses Type for
        // both. A VLESS Type of "ws" gives WebSocket, "http" an HTTP transport, and other values
        // plain TCP.
        o.Transport = v->Net == "ws" ? transportOf("ws", partsOf(*v)) : tcpTransport(partsOf(*v));
        return o;
    }
    // std::get throws if the link holds another alternative, so a new link type needs its own
    // branch before this line.
    const auto& l = std::get<urlparse::Vless>(link);
    Outbound o = tagged(vlessOutbound(l), tag);
    o.Transport = l.Type == "ws" ? transportOf("ws", partsOf(l)) : tcpTransport(partsOf(l));
    return o;
}

Config BuildLatencyConfig(int controllerPort, const std::string& secret, std::vector<Outbound> servers) {
    Ports ports;
    ports.Stats = controllerPort;
    ports.StatsSecret = secret;
    Config cfg = BuildBaseConfig(ports);
    cfg.Log = {{"level", "warn"}};
    // The base document brings the SOCKS and HTTP listeners along; only its controller section is
    // wanted here.
    cfg.Inbounds.clear();
    cfg.Outbounds = std::move(servers);
    return cfg;
}

Config BuildBaseConfig(const Ports& ports) {
    Config cfg;
    cfg.Log = {{"level", "info"}};

    Inbound socks;
    socks.Type = "socks";
    socks.Listen = "127.0.0.1";
    socks.ListenPort = ports.SOCKS;
    socks.Tag = "socks-in";
    Inbound http;
    http.Type = "http";
    http.Listen = "127.0.0.1";
    http.ListenPort = ports.HTTP;
    http.Tag = "http-in";
    cfg.Inbounds = {std::move(socks), std::move(http)};

    if (ports.Stats != 0) {
        cfg.Experimental = {{"clash_api",
                             {{"external_controller", "127.0.0.1:" + std::to_string(ports.Stats)},
                              {"secret", ports.StatsSecret}}}};
    }
    return cfg;
}

utils::Result<std::unique_ptr<Handle>> NewVlessTCP(const urlparse::Vless& link, const Ports& ports,
                                                   const TunOptions* tun) {
    Outbound o = vlessOutbound(link);
    o.Transport = tcpTransport(partsOf(link));
    return finish(BuildBaseConfig(ports), std::move(o), ports, tun);
}

utils::Result<std::unique_ptr<Handle>> NewVlessWS(const urlparse::Vless& link, const Ports& ports,
                                                  const TunOptions* tun) {
    Outbound o = vlessOutbound(link);
    // WebSocket is set whatever the link's Type says, so the caller must already have chosen this
    // builder to suit the link.
    o.Transport = transportOf("ws", partsOf(link));
    return finish(BuildBaseConfig(ports), std::move(o), ports, tun);
}

utils::Result<std::unique_ptr<Handle>> NewVMessTCP(const urlparse::VMess& link, const Ports& ports,
                                                   const TunOptions* tun) {
    Outbound o = vmessOutbound(link);
    o.Transport = tcpTransport(partsOf(link));
    return finish(BuildBaseConfig(ports), std::move(o), ports, tun);
}

utils::Result<std::unique_ptr<Handle>> NewVMessWS(const urlparse::VMess& link, const Ports& ports,
                                                  const TunOptions* tun) {
    Outbound o = vmessOutbound(link);
    o.Transport = transportOf("ws", partsOf(link));
    return finish(BuildBaseConfig(ports), std::move(o), ports, tun);
}

}  // namespace sbox
