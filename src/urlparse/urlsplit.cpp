#include "urlparse/urlsplit.h"

#include <expected>

#include "utils/strings.h"

namespace urlparse {
namespace {

enum class Mode { Path, UserPassword, Host, Zone, Fragment, QueryComponent };

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int unhex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// ASCII characters a host name may hold as written (bytes above 0x7f pass).
bool hostCharAllowed(unsigned char c) {
    if (isAlnum(c)) return true;
    switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return true;
    default:
        return false;
    }
}

bool validUserinfo(std::string_view s) {
    for (unsigned char c : s) {
        if (isAlnum(c)) continue;
        switch (c) {
        case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
        case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
            continue;
        default:
            return false;
        }
    }
    return true;
}

using utils::quote;

// Decodes %XX escapes; the error is the reason text.
std::expected<std::string, std::string> unescape(std::string_view s, Mode mode) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            std::string_view esc = s.substr(i, 3);
            if (esc.size() < 3 || !isHex(esc[1]) || !isHex(esc[2])) return std::unexpected("invalid URL escape " + quote(esc));
            auto v = static_cast<unsigned char>(unhex(esc[1]) << 4 | unhex(esc[2]));
            // In a host only "%25" (an IPv6 zone) and non-ASCII bytes may be escaped.
            if (mode == Mode::Host && v < 0x80 && esc != "%25") return std::unexpected("invalid URL escape " + quote(esc));
            if (mode == Mode::Zone && esc != "%25" && v != ' ' && !hostCharAllowed(v))
                return std::unexpected("invalid URL escape " + quote(esc));
            out += static_cast<char>(v);
            i += 3;
            continue;
        }
        if (c == '+') {
            out += mode == Mode::QueryComponent ? ' ' : '+';
        } else {
            if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && !hostCharAllowed(c))
                return std::unexpected("invalid character " + quote(s.substr(i, 1)) + " in host name");
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    for (char c : p.substr(1))
        if (c < '0' || c > '9') return false;
    return true;
}

std::pair<std::string_view, std::string_view> cut(std::string_view s, char sep, bool* found = nullptr) {
    size_t i = s.find(sep);
    if (found) *found = i != std::string_view::npos;
    if (i == std::string_view::npos) return {s, {}};
    return {s.substr(0, i), s.substr(i + 1)};
}

using Reason = std::expected<void, std::string>;

Reason parseHost(std::string_view h, URL& u) {
    std::string_view name;
    std::string_view colonPort;
    std::string decoded;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.rfind(']');
        if (close == std::string_view::npos) return std::unexpected("missing ']' in host");
        colonPort = h.substr(close + 1);
        if (!validOptionalPort(colonPort)) return std::unexpected("invalid port " + quote(colonPort) + " after host");
        name = h.substr(1, close - 1);
        size_t zone = name.find("%25");
        auto addr = unescape(name.substr(0, zone), Mode::Host);
        if (!addr) return std::unexpected(addr.error());
        decoded = *addr;
        if (zone != std::string_view::npos) {
            auto z = unescape(name.substr(zone), Mode::Zone);
            if (!z) return std::unexpected(z.error());
            decoded += *z;
        }
    } else {
        name = h;
        size_t colon = h.rfind(':');
        if (colon != std::string_view::npos) {
            colonPort = h.substr(colon);
            if (!validOptionalPort(colonPort)) return std::unexpected("invalid port " + quote(colonPort) + " after host");
            name = h.substr(0, colon);
        }
        auto n = unescape(name, Mode::Host);
        if (!n) return std::unexpected(n.error());
        decoded = *n;
    }
    u.host = std::move(decoded);
    if (!colonPort.empty()) u.port = std::string(colonPort.substr(1));
    return {};
}

Reason parseAuthority(std::string_view authority, URL& u) {
    size_t at = authority.rfind('@');
    auto hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (auto r = parseHost(hostPart, u); !r) return r;
    if (at == std::string_view::npos) return {};

    std::string_view userinfo = authority.substr(0, at);
    if (!validUserinfo(userinfo)) return std::unexpected("invalid userinfo");
    u.hasUser = true;
    bool hasColon = false;
    auto [user, password] = cut(userinfo, ':', &hasColon);
    auto du = unescape(user, Mode::UserPassword);
    if (!du) return std::unexpected(du.error());
    u.user = *du;
    if (hasColon) {
        auto dp = unescape(password, Mode::UserPassword);
        if (!dp) return std::unexpected(dp.error());
        u.hasPassword = true;
        u.password = *dp;
    }
    return {};
}

// The scheme before the first ':' when the text starts like one; otherwise none.
std::expected<std::string_view, std::string> getScheme(std::string_view& rest) {
    for (size_t i = 0; i < rest.size(); ++i) {
        auto c = static_cast<unsigned char>(rest[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
            if (i == 0) return std::string_view{};
            continue;
        }
        if (c == ':') {
            if (i == 0) return std::unexpected("missing protocol scheme");
            std::string_view scheme = rest.substr(0, i);
            rest = rest.substr(i + 1);
            return scheme;
        }
        return std::string_view{};
    }
    return std::string_view{};
}

Reason split(std::string_view raw, URL& u) {
    for (unsigned char c : raw)
        if (c < 0x20 || c == 0x7f) return std::unexpected("invalid control character in URL");

    auto [rest, frag] = cut(raw, '#');
    auto scheme = getScheme(rest);
    if (!scheme) return std::unexpected(scheme.error());
    u.scheme = utils::toLower(*scheme);

    auto [beforeQuery, query] = cut(rest, '?');
    rest = beforeQuery;
    u.rawQuery = std::string(query);

    if (!rest.starts_with('/')) {
        if (!u.scheme.empty()) {
            u.opaque = std::string(rest);
            rest = {};
        } else if (cut(rest, '/').first.find(':') != std::string_view::npos) {
            return std::unexpected("first path segment in URL cannot contain colon");
        }
    }
    if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view tail = rest.substr(2);
        size_t slash = tail.find('/');
        std::string_view authority = tail.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : tail.substr(slash);
        if (auto r = parseAuthority(authority, u); !r) return r;
    }
    auto path = unescape(rest, Mode::Path);
    if (!path) return std::unexpected(path.error());
    u.path = *path;

    auto fragment = unescape(frag, Mode::Fragment);
    if (!fragment) return std::unexpected(fragment.error());
    u.fragment = *fragment;
    return {};
}

}  // namespace

utils::Result<URL> splitURL(std::string_view raw) {
    URL u;
    if (auto r = split(raw, u); !r) return utils::fail("parse " + quote(raw) + ": " + r.error());
    return u;
}

std::optional<std::string> queryUnescape(std::string_view s) {
    auto r = unescape(s, Mode::QueryComponent);
    if (!r) return std::nullopt;
    return *r;
}

std::unordered_map<std::string, std::string> parseQuery(std::string_view rawQuery) {
    std::unordered_map<std::string, std::string> values;
    while (!rawQuery.empty()) {
        auto [pair, more] = cut(rawQuery, '&');
        rawQuery = more;
        if (pair.empty()) continue;
        auto [key, value] = cut(pair, '=');
        auto k = queryUnescape(key);
        auto v = queryUnescape(value);
        if (!k || !v) continue;
        values.emplace(std::move(*k), std::move(*v));  // an existing key keeps its first value
    }
    return values;
}

}  // namespace urlparse
