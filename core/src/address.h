#pragma once
// A connection's destination: a host (IP literal or domain name) and a port.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/ip/address.hpp>

namespace core {

struct Target {
    std::string host;  // IPv6 literals without brackets
    uint16_t port = 0;

    // "host:port", IPv6 in brackets.
    std::string text() const;
    // The host as an IP address when it is a literal.
    std::optional<asio::ip::address> ip() const;
};

// Lower-case domain check: labels of letters, digits, '-', '_' and dots;
// also accepts IP literals. Used to refuse garbage before dialling.
bool ValidHost(std::string_view host);

}  // namespace core
