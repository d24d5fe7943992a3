#pragma once
// Share links (vless://, vmess://) turned into the records the outbound
// builders read. Only identity, host and port are validated; every other
// field is taken as it comes.

#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace urlparse {

struct Vless {
    std::string ID;
    std::string Host;
    int Port = 0;
    std::string Type;  // "tcp" when the link has none
    std::string Path;
    std::string Security;
    std::string SNI;
    std::string ALPN;
    std::string HostHeader;
    std::string Name;

    bool operator==(const Vless&) const = default;
};

struct VMess {
    std::string ID;
    std::string Host;
    int Port = 0;
    std::string Net;  // "tcp" when the link has none
    std::string Type;
    std::string TLS;  // "none" when the link has none
    std::string Path;
    std::string HostHeader;
    std::string SNI;
    std::string Name;

    bool operator==(const VMess&) const = default;
};

using Link = std::variant<Vless, VMess>;

utils::Result<Link> ParseLink(std::string_view text);

}  // namespace urlparse
