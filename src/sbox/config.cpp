/*
 * Encodes a Config as indented JSON text. The toJSON overloads first copy the structs into an
 * ordered_json tree, which keeps insertion order, so the order of the statements there is the
 * order of the keys in the output. The put helpers drop empty values on the way, and free-form
 * sections such as log and dns pass through sortedCopy to get a fixed key order. writeValue then
 * walks the finished tree and prints it with its own rules for escapes, floats and line breaks.
 */
#include "sbox/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "utils/strings.h"

namespace sbox {
namespace {

using OJ = nlohmann::ordered_json;

// Decides whether putMap drops a whole section. False and zero count as empty, but the test does
// not look inside: an object holding only an empty string is kept.
bool isEmptyValue(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return true;
        case nlohmann::json::value_t::string: return v.get_ref<const std::string&>().empty();
        case nlohmann::json::value_t::boolean: return !v.get<bool>();
        case nlohmann::json::value_t::number_integer: return v.get<long long>() == 0;
        case nlohmann::json::value_t::number_unsigned: return v.get<unsigned long long>() == 0;
        case nlohmann::json::value_t::number_float: return v.get<double>() == 0.0;
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object: return v.empty();
        default: return false;
    }
}

// Any-value maps are written with their keys in ascending byte order, at every level.
OJ sortedCopy(const nlohmann::json& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        // std::string compares bytes as unsigned values, so "Z" sorts before "a", and non-ASCII
        // keys come after ASCII ones.
        std::sort(keys.begin(), keys.end());
        OJ out = OJ::object();
        // The output type keeps insertion order, so adding the keys in sorted order is what fixes
        // their order in the text.
        for (const auto& k : keys) out[k] = sortedCopy(v.at(k));
        return out;
    }
    if (v.is_array()) {
        OJ out = OJ::array();
        for (const auto& e : v) out.push_back(sortedCopy(e));
        return out;
    }
    return OJ(v);
}

// Small helpers that add a key only when its value is not empty.
void putText(OJ& o, const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
}
void putInt(OJ& o, const char* key, int v) {
    // Zero and unset look the same in the output: a port of 0 leaves no key.
    if (v != 0) o[key] = v;
}
void putBool(OJ& o, const char* key, bool v) {
    // False is expressed by the missing key, so the reader's default applies.
    if (v) o[key] = true;
}
template <class T>
void putList(OJ& o, const char* key, const std::vector<T>& v) {
    if (!v.empty()) o[key] = v;
}
void putMap(OJ& o, const char* key, const nlohmann::json& v) {
    // Only the section as a whole can be dropped; empty values nested inside it are copied and
    // written.
    if (!isEmptyValue(v)) o[key] = sortedCopy(v);
}

OJ toJSON(const Inbound& in) {
    OJ o = OJ::object();
    // Set directly rather than through putText, so "type" is present even when empty. A SOCKS
    // inbound from BuildBaseConfig ends up with just type, listen, listen_port and tag, as the
    // other fields are unset.
    o["type"] = in.Type;
    putText(o, "listen", in.Listen);
    putInt(o, "listen_port", in.ListenPort);
    putText(o, "tag", in.Tag);
    putText(o, "interface_name", in.InterfaceName);
    putInt(o, "mtu", in.MTU);
    putList(o, "address", in.Address);
    putBool(o, "auto_route", in.AutoRoute);
    putBool(o, "strict_route", in.StrictRoute);
    putText(o, "stack", in.Stack);
    putBool(o, "sniff", in.Sniff);
    return o;
}

OJ toJSON(const Transport& t) {
    OJ o = OJ::object();
    putText(o, "type", t.Type);
    putText(o, "path", t.Path);
    if (!t.Headers.empty()) {
        OJ h = OJ::object();
        for (const auto& [k, v] : t.Headers) h[k] = v;  // std::map: already in byte order
        o["headers"] = std::move(h);
    }
    return o;
}

OJ toJSON(const TLS& t) {
    OJ o = OJ::object();
    // Written even when false, unlike the flags that go through putBool.
    o["enabled"] = t.Enabled;
    putText(o, "server_name", t.ServerName);
    putBool(o, "insecure", t.Insecure);
    return o;
}

OJ toJSON(const Outbound& ob) {
    OJ o = OJ::object();
    o["type"] = ob.Type;
    putText(o, "tag", ob.Tag);
    putText(o, "server", ob.Server);
    putInt(o, "server_port", ob.ServerPort);
    putText(o, "uuid", ob.UUID);
    putText(o, "security", ob.Security);
    putText(o, "flow", ob.Flow);
    // Presence depends on the optional, not on its content: a Transport with all fields empty
    // still gives "transport": {}.
    if (ob.Transport) o["transport"] = toJSON(*ob.Transport);
    if (ob.TLS) o["tls"] = toJSON(*ob.TLS);
    return o;
}

OJ toJSON(const RouteRule& r) {
    OJ o = OJ::object();
    putList(o, "inbound", r.Inbound);
    putText(o, "outbound", r.Outbound);
    putText(o, "action", r.Action);
    putList(o, "domain", r.Domain);
    putList(o, "ip_cidr", r.IPCIDR);
    putList(o, "network", r.Network);
    putList(o, "port", r.Port);
    putList(o, "process_name", r.ProcessName);
    putList(o, "process_path", r.ProcessPath);
    return o;
}

OJ toJSON(const Route& r) {
    OJ o = OJ::object();
    putBool(o, "auto_detect_interface", r.AutoDetectInterface);
    putText(o, "final", r.Final);
    putMap(o, "default_domain_resolver", r.DefaultDomainResolver);
    if (!r.Rules.empty()) {
        OJ rules = OJ::array();
        for (const auto& rule : r.Rules) rules.push_back(toJSON(rule));
        o["rules"] = std::move(rules);
    }
    return o;
}

OJ toJSON(const Config& c) {
    OJ o = OJ::object();
    putMap(o, "log", c.Log);
    if (!c.Inbounds.empty()) {
        OJ list = OJ::array();
        for (const auto& in : c.Inbounds) list.push_back(toJSON(in));
        o["inbounds"] = std::move(list);
    }
    // The outbounds are written even when there are none, as []. An empty inbound list loses its
    // key instead, which is how the latency document ends up without "inbounds".
    OJ outs = OJ::array();
    for (const auto& ob : c.Outbounds) outs.push_back(toJSON(ob));
    o["outbounds"] = std::move(outs);
    if (c.Route) o["route"] = toJSON(*c.Route);
    putMap(o, "dns", c.DNS);
    putMap(o, "ntp", c.NTP);
    putMap(o, "experimental", c.Experimental);
    return o;
}

constexpr char kHex[] = "0123456789abcdef";

void writeString(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Plain char may be signed; without the cast a byte such as 0xE2 could be negative and
        // pass the ASCII test below.
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    // Control characters and the three HTML-sensitive characters.
                    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
                        out += "\\u00";
                        out += kHex[b >> 4];
                        out += kHex[b & 0xF];
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        size_t n = utils::utf8SeqLen(s, i, &cp);
        // An ill-formed sequence costs one byte and one replacement character, and decoding
        // resumes at the next byte. The loop therefore always advances.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // JSON allows these two line separators unescaped, but older JavaScript treats them as
        // line ends inside a string literal.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    out += '"';
}

void writeFloat(std::string& out, double f) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    double a = std::fabs(f);
    // Fixed notation covers 1e-6 up to but not including 1e21. Zero is below the lower limit and
    // is excluded by name, so it prints as 0.
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    char buf[64];
    // Without a precision, to_chars gives the shortest digits that read back as the same double:
    // 0.1 stays 0.1, and 1.0 becomes 1. Within the fixed range that fits buf easily.
    auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (sci) {
        // One-digit negative exponents lose their leading zero: 1e-07 reads 1e-7.
        size_t n = s.size();
        // For "1e-07" n is 5, so the test sees 'e', '-' and '0' at 1, 2 and 3, and the character
        // at 3 goes. "1e-10" has a '1' there and stays.
        if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    }
    out += s;
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

// depth is the level of the line the value starts on. Children go one level deeper, and the
// closing bracket returns to depth.
void writeValue(std::string& out, const OJ& v, int depth) {
    switch (v.type()) {
        case OJ::value_t::null: out += "null"; break;
        case OJ::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case OJ::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
        case OJ::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
        case OJ::value_t::number_float: writeFloat(out, v.get<double>()); break;
        case OJ::value_t::string: writeString(out, v.get_ref<const std::string&>()); break;
        case OJ::value_t::array: {
            // Empty containers stay on one line; the general path would put a line break between
            // the brackets.
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                // The comma goes before every element but the first, so none trails the last one.
                if (!first) out += ',';
                first = false;
                newline(out, depth + 1);
                writeValue(out, e, depth + 1);
            }
            newline(out, depth);
            out += ']';
            break;
        }
        case OJ::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            // Walks the keys in insertion order; nothing is sorted at this stage.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(out, depth + 1);
                writeString(out, it.key());
                out += ": ";
                writeValue(out, it.value(), depth + 1);
            }
            newline(out, depth);
            out += '}';
            break;
        }
        default: out += "null"; break;  // binary values never occur in a document
    }
}

}  // namespace

// Sorts nothing and drops nothing: the tree is written as the caller built it, followed by one
// final newline.
std::string encodeJSON(const nlohmann::ordered_json& v) {
    std::string out;
    writeValue(out, v, 0);
    out += '\n';
    return out;
}

std::string EncodeConfig(const Config& cfg) { return encodeJSON(toJSON(cfg)); }

}  // namespace sbox
