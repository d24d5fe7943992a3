#include <cstdint>

#include "urlparse/readers.h"

namespace urlparse {
namespace {

// Digits only (checked by the splitter); anything past 65535 is out of range.
bool portInRange(const std::string& digits, int& port) {
    std::int64_t v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > 65535) return false;
    }
    if (v < 1) return false;
    port = static_cast<int>(v);
    return true;
}

std::string queryValue(const std::unordered_map<std::string, std::string>& q, const std::string& key) {
    auto it = q.find(key);
    return it == q.end() ? std::string() : it->second;
}

}  // namespace

utils::Result<Vless> parseVless(const URL& u) {
    if (u.user.empty()) return utils::fail("VLESS id (uuid) missing before @");
    if (u.host.empty()) return utils::fail("host missing");
    std::string portText = u.port.value_or("");
    if (portText.empty()) return utils::fail("port missing");
    Vless v;
    if (!portInRange(portText, v.Port)) return utils::fail("invalid port range");

    auto q = parseQuery(u.rawQuery);
    v.ID = u.user;
    v.Host = u.host;
    v.Type = queryValue(q, "type");
    if (v.Type.empty()) v.Type = "tcp";
    // Links often encode the path twice; a second pass that fails leaves the
    // once-decoded text rather than dropping the path.
    v.Path = queryValue(q, "path");
    if (auto twice = queryUnescape(v.Path)) v.Path = std::move(*twice);
    v.Security = queryValue(q, "security");
    v.SNI = queryValue(q, "sni");
    v.ALPN = queryValue(q, "alpn");
    v.HostHeader = queryValue(q, "host");
    v.Name = u.fragment;
    return v;
}

}  // namespace urlparse
