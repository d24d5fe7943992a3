#include "address.h"

namespace core {

std::string Target::text() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::optional<asio::ip::address> Target::ip() const {
    asio::error_code ec;
    auto a = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return a;
}

bool ValidHost(std::string_view host) {
    // The address parser stops at a NUL: "127.0.0.1\0.example" would pass as an IP.
    if (host.empty() || host.size() > 253 || host.find('\0') != std::string_view::npos) return false;
    asio::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace core
