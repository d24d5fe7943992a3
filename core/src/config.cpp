#include "config.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace core {

namespace {

using json = nlohmann::json;

struct ConfigError {
    std::string text;
};

[[noreturn]] void failAt(const std::string& path, const std::string& problem) {
    throw ConfigError{(path.empty() ? std::string("(root)") : path) + ": " + problem};
}

std::string typeName(const json& v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "number";
    default: return "value";
    }
}

// Messages are one line of bounded length whatever the document holds.
constexpr std::size_t kQuoteMax = 64;
constexpr std::size_t kMessageMax = 512;

// Truncated before quoting; a cut UTF-8 sequence is replaced, not thrown on.
std::string jsonQuote(const std::string& s) {
    if (s.size() <= kQuoteMax) return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    return json(s.substr(0, kQuoteMax)).dump(-1, ' ', false, json::error_handler_t::replace) + "...";
}

// A key as a path component: control bytes escaped, length bounded.
std::string pathKey(const std::string& key) {
    std::string out;
    for (std::size_t i = 0; i < key.size() && i < kQuoteMax; ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += key[i];
        }
    }
    if (key.size() > kQuoteMax) out += "...";
    return out;
}

using Tags = std::unordered_set<std::string>;

// One JSON object being read: every key must be taken, or finish() names the
// first one left over as unknown.
class Obj {
public:
    Obj(const json& v, std::string path) : v_(v), path_(std::move(path)) {
        if (!v_.is_object()) failAt(path_, "expected object, got " + typeName(v_));
    }

    std::string at(const std::string& key) const { return path_.empty() ? pathKey(key) : path_ + "." + pathKey(key); }
    bool has(const std::string& key) const { return v_.contains(key); }

    const json* take(const std::string& key) {
        taken_.insert(key);
        auto it = v_.find(key);
        return it == v_.end() ? nullptr : &*it;
    }

    std::optional<std::string> str(const std::string& key) {
        const json* v = take(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) failAt(at(key), "expected string, got " + typeName(*v));
        return v->get<std::string>();
    }
    std::string reqStr(const std::string& key) {
        auto s = str(key);
        if (!s) failAt(at(key), "missing required key");
        return *s;
    }
    std::optional<bool> boolean(const std::string& key) {
        const json* v = take(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) failAt(at(key), "expected boolean, got " + typeName(*v));
        return v->get<bool>();
    }
    std::optional<int64_t> integer(const std::string& key) {
        const json* v = take(key);
        if (!v) return std::nullopt;
        if (v->is_number_unsigned()) {
            auto u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(INT64_MAX)) failAt(at(key), "number out of range");
            return static_cast<int64_t>(u);
        }
        if (!v->is_number_integer()) failAt(at(key), "expected integer, got " + typeName(*v));
        return v->get<int64_t>();
    }
    std::vector<std::string> strList(const std::string& key) {
        std::vector<std::string> out;
        const json* v = take(key);
        if (!v) return out;
        if (!v->is_array()) failAt(at(key), "expected array, got " + typeName(*v));
        for (std::size_t i = 0; i < v->size(); ++i) {
            const json& e = (*v)[i];
            if (!e.is_string()) failAt(at(key) + "[" + std::to_string(i) + "]", "expected string, got " + typeName(e));
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    const json* array(const std::string& key) {
        const json* v = take(key);
        if (v && !v->is_array()) failAt(at(key), "expected array, got " + typeName(*v));
        return v;
    }

    void finish() const {
        for (auto it = v_.begin(); it != v_.end(); ++it) {
            if (!taken_.count(it.key())) failAt(at(it.key()), "unknown key");
        }
    }

private:
    const json& v_;
    std::string path_;
    std::set<std::string> taken_;
};

uint16_t port(Obj& o, const std::string& key, bool required) {
    auto v = o.integer(key);
    if (!v) {
        if (required) failAt(o.at(key), "missing required key");
        return 0;
    }
    if (*v < 1 || *v > 65535) failAt(o.at(key), "must be 1-65535, got " + std::to_string(*v));
    return static_cast<uint16_t>(*v);
}

bool isIP(const std::string& s) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isHostName(const std::string& s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// An HTTP token: no NUL, blank, separator or control byte can split the head.
bool isHeaderName(const std::string& s) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kExtra.find(c) != std::string_view::npos;
    });
}

std::string tagOrType(Obj& o, const std::string& type) {
    auto tag = o.str("tag");
    return tag ? *tag : type;
}

void checkOneOf(const std::string& path, const std::string& value, std::initializer_list<const char*> allowed) {
    std::string list;
    for (const char* a : allowed) {
        if (value == a) return;
        if (!list.empty()) list += ", ";
        list += a;
    }
    failAt(path, "unsupported value " + jsonQuote(value) + " (expected one of: " + list + ")");
}

TLSOptions readTLS(const json& v, const std::string& path) {
    Obj o(v, path);
    TLSOptions t;
    t.enabled = o.boolean("enabled").value_or(false);
    t.serverName = o.str("server_name").value_or("");
    t.insecure = o.boolean("insecure").value_or(false);
    o.finish();
    return t;
}

TransportOptions readTransport(const json& v, const std::string& path) {
    Obj o(v, path);
    TransportOptions t;
    t.type = o.reqStr("type");
    checkOneOf(o.at("type"), t.type, {"ws", "http"});
    if (auto p = o.str("path")) {
        if (!p->empty()) {
            if ((*p)[0] != '/') failAt(o.at("path"), "must start with \"/\", got " + jsonQuote(*p));
            for (char c : *p) {
                if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
                    failAt(o.at("path"), "contains a blank or control character");
            }
            t.path = *p;
        }
    }
    if (const json* h = o.take("headers")) {
        if (!h->is_object()) failAt(o.at("headers"), "expected object, got " + typeName(*h));
        for (auto it = h->begin(); it != h->end(); ++it) {
            std::string hp = o.at("headers") + "." + pathKey(it.key());
            if (!it->is_string()) failAt(hp, "expected string, got " + typeName(*it));
            auto val = it->get<std::string>();
            if (!isHeaderName(it.key())) failAt(hp, "invalid header name");
            if (val.find_first_of("\r\n") != std::string::npos) failAt(hp, "invalid header value");
            t.headers[it.key()] = val;
        }
    }
    o.finish();
    return t;
}

Outbound readOutbound(const json& v, const std::string& path) {
    Obj o(v, path);
    Outbound out;
    out.type = o.reqStr("type");
    checkOneOf(o.at("type"), out.type, {"vless", "vmess", "direct", "block"});
    out.tag = tagOrType(o, out.type);
    if (out.type == "vless" || out.type == "vmess") {
        out.server = o.reqStr("server");
        if (!isIP(out.server) && !isHostName(out.server))
            failAt(o.at("server"), "invalid server address " + jsonQuote(out.server));
        out.serverPort = port(o, "server_port", true);
        auto id = o.reqStr("uuid");
        auto uuid = ParseUUID(id);
        if (!uuid) failAt(o.at("uuid"), uuid.error());
        out.uuid = *uuid;
        if (out.type == "vless") {
            if (auto flow = o.str("flow"); flow && !flow->empty())
                failAt(o.at("flow"), "flow " + jsonQuote(*flow) + " is not supported");
        } else {
            out.security = o.str("security").value_or("auto");
            checkOneOf(o.at("security"), out.security, {"auto", "aes-128-gcm", "chacha20-poly1305"});
            if (auto aid = o.integer("alter_id"); aid && *aid != 0)
                failAt(o.at("alter_id"), "only 0 (AEAD header) is supported, got " + std::to_string(*aid));
        }
        if (const json* t = o.take("transport")) out.transport = readTransport(*t, o.at("transport"));
        if (const json* t = o.take("tls")) out.tls = readTLS(*t, o.at("tls"));
    }
    o.finish();
    return out;
}

// Device addresses: each needs a second host in its prefix (the peer the
// system stack's translation uses), and one per family at most.
std::vector<std::string> tunAddresses(Obj& o, const std::string& key) {
    auto list = o.strList(key);
    bool seen[2] = {false, false};
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::string at = o.at(key) + "[" + std::to_string(i) + "]";
        auto c = ParseCIDR(list[i]);
        if (!c) failAt(at, c.error());
        if (c->prefix > (c->v6 ? 126 : 30)) failAt(at, "prefix /" + std::to_string(c->prefix) + " leaves no room for a peer address");
        if (seen[c->v6]) failAt(at, std::string("more than one ") + (c->v6 ? "IPv6" : "IPv4") + " address");
        seen[c->v6] = true;
    }
    if (list.empty()) failAt(o.at(key), "at least one address is required");
    return list;
}

struct Listener {
    std::string host;
    uint16_t port;
    std::string path;
};

// run would refuse these at bind time; check must say so too. "::" takes the
// port on both families (dual stack), "0.0.0.0" on every IPv4 address.
void checkListeners(const std::vector<Listener>& all) {
    auto overlap = [](const std::string& a, const std::string& b) {
        bool v4a = a.find(':') == std::string::npos, v4b = b.find(':') == std::string::npos;
        return a == b || a == "::" || b == "::" || (v4a && v4b && (a == "0.0.0.0" || b == "0.0.0.0"));
    };
    std::unordered_map<uint16_t, std::vector<const Listener*>> byPort;
    for (const auto& l : all) {
        for (const Listener* other : byPort[l.port]) {
            if (overlap(other->host, l.host))
                failAt(l.path, "port " + std::to_string(l.port) + " is already used by " + other->path);
        }
        byPort[l.port].push_back(&l);
    }
}

struct Parsed {
    Config cfg;
};

Inbound readInbound(const json& v, const std::string& path, Parsed& p) {
    Obj o(v, path);
    Inbound in;
    in.type = o.reqStr("type");
    checkOneOf(o.at("type"), in.type, {"socks", "http", "tun"});
    in.tag = tagOrType(o, in.type);
    if (in.type == "tun") {
        TunInbound t;
        t.tag = in.tag;
        if (auto name = o.str("interface_name")) {
            if (name->empty() || name->size() > 15) failAt(o.at("interface_name"), "must be 1-15 characters");
            t.interfaceName = *name;
        }
        if (auto mtu = o.integer("mtu")) {
            if (*mtu < 576 || *mtu > 65535) failAt(o.at("mtu"), "must be 576-65535, got " + std::to_string(*mtu));
            t.mtu = static_cast<int>(*mtu);
        }
        t.address = tunAddresses(o, "address");
        t.autoRoute = o.boolean("auto_route").value_or(false);
        t.strictRoute = o.boolean("strict_route").value_or(false);
        t.sniff = o.boolean("sniff").value_or(false);
        if (auto stack = o.str("stack")) {
            checkOneOf(o.at("stack"), *stack, {"system", "gvisor", "mixed"});
            t.stack = *stack;
        }
        if (p.cfg.tunPath.empty()) p.cfg.tunPath = path;
        p.cfg.tun.push_back(std::move(t));
    } else {
        if (auto l = o.str("listen")) {
            if (!isIP(*l)) failAt(o.at("listen"), "expected an IP address, got " + jsonQuote(*l));
            in.listen = *l;
        }
        in.listenPort = port(o, "listen_port", true);
        o.boolean("sniff");
    }
    o.finish();
    return in;
}

std::string resolverRef(Obj& o, const std::string& key) {
    const json* v = o.take(key);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (v->is_object()) {
        Obj r(*v, o.at(key));
        auto server = r.reqStr("server");
        if (auto s = r.str("strategy"))
            checkOneOf(r.at("strategy"), *s, {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"});
        r.finish();
        return server;
    }
    failAt(o.at(key), "expected string or object, got " + typeName(*v));
}

bool hasTag(const Tags& tags, const std::string& t) { return tags.contains(t); }

Tags readDNS(const json& v, const Tags& outboundTags, DnsOptions& dns) {
    Obj o(v, "dns");
    Tags tags;
    struct Pending {
        std::string path;
        std::string tag;
    };
    std::vector<Pending> resolverRefs;
    if (const json* servers = o.array("servers")) {
        for (std::size_t i = 0; i < servers->size(); ++i) {
            std::string sp = "dns.servers[" + std::to_string(i) + "]";
            Obj s((*servers)[i], sp);
            DnsServer d;
            d.tag = s.reqStr("tag");
            if (d.tag.empty()) failAt(s.at("tag"), "must not be empty");
            if (hasTag(tags, d.tag)) failAt(s.at("tag"), "duplicate tag " + jsonQuote(d.tag));
            tags.insert(d.tag);
            d.type = s.reqStr("type");
            checkOneOf(s.at("type"), d.type, {"udp", "tcp"});
            d.server = s.reqStr("server");
            if (!isIP(d.server) && !isHostName(d.server))
                failAt(s.at("server"), "invalid server address " + jsonQuote(d.server));
            if (uint16_t p = port(s, "server_port", false)) d.port = p;
            if (auto det = s.str("detour")) {
                if (!hasTag(outboundTags, *det)) failAt(s.at("detour"), "unknown outbound " + jsonQuote(*det));
                d.detour = *det;
            }
            d.domainResolver = resolverRef(s, "domain_resolver");
            if (!d.domainResolver.empty()) resolverRefs.push_back({s.at("domain_resolver"), d.domainResolver});
            s.finish();
            dns.servers.push_back(std::move(d));
        }
    }
    for (const auto& r : resolverRefs) {
        if (!hasTag(tags, r.tag)) failAt(r.path, "unknown DNS server " + jsonQuote(r.tag));
    }
    if (auto f = o.str("final")) {
        if (!hasTag(tags, *f)) failAt(o.at("final"), "unknown DNS server " + jsonQuote(*f));
        dns.final = *f;
    }
    dns.independentCache = o.boolean("independent_cache").value_or(false);
    if (auto s = o.str("strategy")) {
        checkOneOf(o.at("strategy"), *s, {"prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"});
        dns.strategy = *s;
    }
    o.finish();
    return tags;
}

Route readRoute(const json& v, const Tags& outboundTags, const Tags& inboundTags,
                std::string& resolverPath) {
    Obj o(v, "route");
    Route r;
    r.autoDetectInterface = o.boolean("auto_detect_interface").value_or(false);
    if (auto f = o.str("final")) {
        if (!hasTag(outboundTags, *f)) failAt(o.at("final"), "unknown outbound " + jsonQuote(*f));
        r.final = *f;
    }
    r.defaultDomainResolver = resolverRef(o, "default_domain_resolver");
    if (!r.defaultDomainResolver.empty()) resolverPath = o.at("default_domain_resolver");
    if (const json* rules = o.array("rules")) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            std::string rp = "route.rules[" + std::to_string(i) + "]";
            Obj ro((*rules)[i], rp);
            RouteRule rule;
            rule.inbound = ro.strList("inbound");
            for (std::size_t k = 0; k < rule.inbound.size(); ++k) {
                if (!hasTag(inboundTags, rule.inbound[k]))
                    failAt(ro.at("inbound") + "[" + std::to_string(k) + "]", "unknown inbound " + jsonQuote(rule.inbound[k]));
            }
            rule.domain = ro.strList("domain");
            for (auto cidr : ro.strList("ip_cidr")) {
                auto c = ParseCIDR(cidr);
                if (!c) failAt(ro.at("ip_cidr") + "[" + std::to_string(rule.ipCIDR.size()) + "]", c.error());
                rule.ipCIDR.push_back(*c);
            }
            rule.network = ro.strList("network");
            for (std::size_t k = 0; k < rule.network.size(); ++k)
                checkOneOf(ro.at("network") + "[" + std::to_string(k) + "]", rule.network[k], {"tcp", "udp"});
            if (const json* ports = ro.array("port")) {
                for (std::size_t k = 0; k < ports->size(); ++k) {
                    const json& pv = (*ports)[k];
                    std::string pp = ro.at("port") + "[" + std::to_string(k) + "]";
                    if (!pv.is_number_integer()) failAt(pp, "expected integer, got " + typeName(pv));
                    auto n = pv.get<int64_t>();
                    if (n < 1 || n > 65535) failAt(pp, "must be 1-65535, got " + std::to_string(n));
                    rule.port.push_back(static_cast<uint16_t>(n));
                }
            }
            rule.processName = ro.strList("process_name");
            rule.processPath = ro.strList("process_path");
            auto outbound = ro.str("outbound");
            auto action = ro.str("action");
            if (action) {
                checkOneOf(ro.at("action"), *action, {"route", "reject", "hijack-dns"});
                rule.action = *action;
            }
            if (outbound) {
                if (rule.action != "route") failAt(ro.at("outbound"), "only allowed with action \"route\"");
                if (!hasTag(outboundTags, *outbound)) failAt(ro.at("outbound"), "unknown outbound " + jsonQuote(*outbound));
                rule.outbound = *outbound;
            } else if (rule.action == "route") {
                failAt(rp, "a rule needs an outbound or an action");
            }
            ro.finish();
            r.rules.push_back(std::move(rule));
        }
    }
    o.finish();
    return r;
}

ControllerOptions readController(const json& v, const std::string& path) {
    Obj o(v, path);
    ControllerOptions c;
    auto addr = o.reqStr("external_controller");
    std::string host;
    std::string portText;
    if (!addr.empty() && addr[0] == '[') {
        auto close = addr.find("]:");
        if (close == std::string::npos) failAt(o.at("external_controller"), "expected host:port, got " + jsonQuote(addr));
        host = addr.substr(1, close - 1);
        portText = addr.substr(close + 2);
    } else {
        auto colon = addr.rfind(':');
        if (colon == std::string::npos) failAt(o.at("external_controller"), "expected host:port, got " + jsonQuote(addr));
        host = addr.substr(0, colon);
        portText = addr.substr(colon + 1);
    }
    if (host.empty() || host == "localhost") host = host.empty() ? "0.0.0.0" : "127.0.0.1";
    if (!isIP(host)) failAt(o.at("external_controller"), "host must be an IP address, got " + jsonQuote(host));
    int64_t n = -1;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), n);
    if (ec != std::errc() || p != portText.data() + portText.size())
        failAt(o.at("external_controller"), "bad port in " + jsonQuote(addr));
    if (n < 1 || n > 65535) failAt(o.at("external_controller"), "port must be 1-65535, got " + std::to_string(n));
    c.host = host;
    c.port = static_cast<uint16_t>(n);
    c.secret = o.str("secret").value_or("");
    o.finish();
    return c;
}

Parsed parse(const json& root) {
    Parsed p;
    Config& cfg = p.cfg;
    Obj o(root, "");
    if (const json* log = o.take("log")) {
        Obj l(*log, "log");
        if (auto level = l.str("level")) {
            checkOneOf("log.level", *level, {"trace", "debug", "info", "warn", "error", "fatal", "panic"});
            cfg.logLevel = *level;
        }
        cfg.logDisabled = l.boolean("disabled").value_or(false);
        cfg.logTimestamp = l.boolean("timestamp").value_or(true);
        l.finish();
    }
    Tags inboundTags;
    std::vector<Listener> listeners;
    if (const json* ins = o.array("inbounds")) {
        for (std::size_t i = 0; i < ins->size(); ++i) {
            std::string ip = "inbounds[" + std::to_string(i) + "]";
            Inbound in = readInbound((*ins)[i], ip, p);
            if (hasTag(inboundTags, in.tag)) failAt(ip + ".tag", "duplicate tag " + jsonQuote(in.tag));
            inboundTags.insert(in.tag);
            if (in.type != "tun") {
                listeners.push_back({in.listen, in.listenPort, ip + ".listen_port"});
                cfg.inbounds.push_back(std::move(in));
            }
        }
    }
    Tags outboundTags;
    const json* outs = o.array("outbounds");
    if (!outs || outs->empty()) failAt("outbounds", "at least one outbound is required");
    cfg.outbounds.reserve(outs->size());
    for (std::size_t i = 0; i < outs->size(); ++i) {
        std::string op = "outbounds[" + std::to_string(i) + "]";
        Outbound out = readOutbound((*outs)[i], op);
        if (hasTag(outboundTags, out.tag)) failAt(op + ".tag", "duplicate tag " + jsonQuote(out.tag));
        outboundTags.insert(out.tag);
        cfg.outbounds.push_back(std::move(out));
    }
    Tags dnsTags;
    bool hasDNS = false;
    if (const json* dns = o.take("dns")) {
        cfg.dns.emplace();
        dnsTags = readDNS(*dns, outboundTags, *cfg.dns);
        hasDNS = true;
    }
    if (const json* route = o.take("route")) {
        std::string resolverPath;
        cfg.route = readRoute(*route, outboundTags, inboundTags, resolverPath);
        if (!cfg.route->defaultDomainResolver.empty() && hasDNS && !hasTag(dnsTags, cfg.route->defaultDomainResolver))
            failAt(resolverPath, "unknown DNS server " + jsonQuote(cfg.route->defaultDomainResolver));
        if (!cfg.route->defaultDomainResolver.empty() && !hasDNS)
            failAt(resolverPath, "names a DNS server but the document has no dns section");
    }
    if (const json* exp = o.take("experimental")) {
        Obj e(*exp, "experimental");
        if (const json* clash = e.take("clash_api")) {
            cfg.controller = readController(*clash, "experimental.clash_api");
            listeners.push_back({cfg.controller->host, cfg.controller->port, "experimental.clash_api.external_controller"});
        }
        e.finish();
    }
    checkListeners(listeners);
    o.finish();
    return p;
}

}  // namespace

std::string Unsupported(const Config& cfg) {
    // One device per run: the routing rules and the bypass mark are the process's own.
    if (cfg.tun.size() > 1) return "inbounds: only one tun inbound is supported";
    return {};
}

expected<UUID, std::string> ParseUUID(std::string_view text) {
    UUID u{};
    auto bad = [&] { return unexpected("invalid UUID " + jsonQuote(std::string(text))); };
    if (text.size() != 36) return bad();
    std::size_t k = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return bad();
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = hex(text[i]);
        int lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return bad();
        u[k++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

expected<CIDR, std::string> ParseCIDR(std::string_view text) {
    auto bad = [&] { return unexpected("invalid CIDR " + jsonQuote(std::string(text))); };
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return bad();
    std::string addr(text.substr(0, slash));
    std::string_view bits = text.substr(slash + 1);
    CIDR c;
    if (::inet_pton(AF_INET, addr.c_str(), c.addr.data()) == 1) c.v6 = false;
    else if (::inet_pton(AF_INET6, addr.c_str(), c.addr.data()) == 1) c.v6 = true;
    else return bad();
    auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), c.prefix);
    if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size()) return bad();
    if (c.prefix < 0 || c.prefix > (c.v6 ? 128 : 32)) return bad();
    return c;
}

namespace {

// A first pass over the text that builds nothing: it keeps where the parser
// is, so that an error inside a value (a number out of range, a syntax
// error, nesting too deep) is named by its path, and the tree is only built
// for text that parses.
class PathCheck {
public:
    static constexpr std::size_t kMaxDepth = 64;

    bool null() { return done(); }
    bool boolean(bool) { return done(); }
    bool number_integer(json::number_integer_t) { return done(); }
    bool number_unsigned(json::number_unsigned_t) { return done(); }
    bool number_float(json::number_float_t, const std::string&) { return done(); }
    bool string(std::string&) { return done(); }
    bool binary(json::binary_t&) { return done(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(std::string& k) {
        frames_.back().key = k;
        frames_.back().hasKey = true;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // The library's out-of-range message quotes the whole number (it may
        // be 100,000 digits); its parse errors start "[json.exception...] ".
        if (dynamic_cast<const json::out_of_range*>(&e)) {
            error_ = path() + ": number out of range";
        } else {
            std::string what = e.what();
            auto pos = what.find("] ");
            error_ = path() + ": invalid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
        }
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Frame {
        bool array;
        std::size_t index = 0;
        std::string key;
        bool hasKey = false;
    };
    std::string path() const {
        std::string p;
        for (const auto& f : frames_) {
            if (f.array) p += "[" + std::to_string(f.index) + "]";
            else if (f.hasKey) p += (p.empty() ? "" : ".") + pathKey(f.key);
        }
        return p.empty() ? "(root)" : p;
    }
    bool open(bool array) {
        // Each level costs memory in the tree; no document needs this many.
        if (frames_.size() >= kMaxDepth) {
            error_ = path() + ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        frames_.push_back({array});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return done();
    }
    bool done() {
        if (frames_.empty()) return true;
        if (frames_.back().array) ++frames_.back().index;
        else frames_.back().hasKey = false;
        return true;
    }
    std::vector<Frame> frames_;
    std::string error_;
};

// One line, bounded, no control bytes, whatever went into it.
std::string oneLine(std::string s) {
    if (s.size() > kMessageMax) s = s.substr(0, kMessageMax) + "...";
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return s;
}

}  // namespace

expected<Config, std::string> ParseConfig(std::string_view text) {
    if (text.size() > kMaxDocumentSize)
        return unexpected("(root): document larger than " + std::to_string(kMaxDocumentSize >> 20) + " MiB");
    PathCheck check;
    if (!json::sax_parse(text.begin(), text.end(), &check, json::input_format_t::json, true, false))
        return unexpected(oneLine(check.error().empty() ? "(root): invalid JSON" : check.error()));
    json root;
    try {
        root = json::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const json::exception& e) {
        return unexpected(oneLine(std::string("(root): invalid JSON: ") + e.what()));
    }
    try {
        Parsed p = parse(root);
        // A document with the controller alone serves its latency tests.
        if (p.cfg.inbounds.empty() && p.cfg.tun.empty() && !p.cfg.controller)
            return unexpected("inbounds: at least one inbound or the controller is required");
        return std::move(p.cfg);
    } catch (const ConfigError& e) {
        return unexpected(oneLine(e.text));
    }
}

}  // namespace core
