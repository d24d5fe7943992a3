#include "rules.h"
#include "process.h"

#include <algorithm>

#include "http_parse.h"
#include "router.h"

namespace core::tun {

namespace {

template <class T, class V>
bool contains(const std::vector<T>& list, const V& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

RuleMatcher::RuleMatcher(const std::vector<Outbound>& outbounds, const std::optional<Route>& route) : route_(route) {
    for (const auto& o : outbounds) tags_.push_back(o.tag);
    if (route_ && !route_->final.empty()) final_ = indexOf(route_->final);
}

std::size_t RuleMatcher::indexOf(const std::string& tag) const {
    auto it = std::find(tags_.begin(), tags_.end(), tag);
    return it == tags_.end() ? 0 : static_cast<std::size_t>(it - tags_.begin());
}

Verdict RuleMatcher::decide(const Metadata& m) const {
    Verdict v;
    v.outbound = final_;
    v.rule = "final";
    if (!route_) return v;
    auto ip = m.target.ip();
    for (std::size_t i = 0; i < route_->rules.size(); ++i) {
        const RouteRule& r = route_->rules[i];
        if (!r.inbound.empty() && !contains(r.inbound, m.inbound)) continue;
        if (!r.network.empty() && !contains(r.network, m.network)) continue;
        if (!r.port.empty() && !contains(r.port, m.target.port)) continue;
        if (!r.domain.empty() && std::none_of(r.domain.begin(), r.domain.end(), [&](const std::string& d) {
                return http::EqualsNoCase(d, m.target.host);
            }))
            continue;
        if (!r.ipCIDR.empty() &&
            (!ip || std::none_of(r.ipCIDR.begin(), r.ipCIDR.end(), [&](const CIDR& c) { return CIDRContains(c, *ip); })))
            continue;
        if (!r.processName.empty() || !r.processPath.empty()) {
            if (!m.owner) {
                v.needsOwner = true;
                return v;
            }
            if (!*m.owner) continue;
            const std::string& path = (*m.owner)->path;
            v.processPath = path;
            // A program listed by name or by path: either list may name it.
            bool byName = std::any_of(r.processName.begin(), r.processName.end(),
                                      [&](const std::string& n) { return ProcessNameMatches(n, path); });
            bool byPath = contains(r.processPath, path);
            if (!byName && !byPath) continue;
        }
        v.rule = "rules[" + std::to_string(i) + "]";
        if (r.action == "reject") v.action = Verdict::Action::Reject;
        else if (r.action == "hijack-dns") v.action = Verdict::Action::HijackDNS;
        else v.outbound = indexOf(r.outbound);
        return v;
    }
    return v;
}

namespace {

bool endsWithExe(std::string_view s) {
    if (s.size() < 4) return false;
    std::string_view t = s.substr(s.size() - 4);
    return t[0] == '.' && (t[1] | 0x20) == 'e' && (t[2] | 0x20) == 'x' && (t[3] | 0x20) == 'e';
}

std::string_view stripExe(std::string_view s) { return endsWithExe(s) ? s.substr(0, s.size() - 4) : s; }

// Windows file names ignore case (Chrome.exe is chrome.exe); Linux's do not.
bool sameName(std::string_view a, std::string_view b) {
#ifdef _WIN32
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
#else
    return a == b;
#endif
}

}  // namespace

bool ProcessNameMatches(std::string_view rule, std::string_view path) {
#ifdef _WIN32
    auto slash = path.find_last_of("/\\");
#else
    auto slash = path.find_last_of('/');
#endif
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty() || rule.empty()) return false;
    return sameName(rule, base) || sameName(stripExe(rule), stripExe(base));
}

}  // namespace core::tun
