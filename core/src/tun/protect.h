#pragma once
// Keeps the core's own sockets out of the TUN device: while auto routing is
// on, every socket the core opens towards the network carries the bypass
// mark, which the routing rules send past the device (Linux), or is bound to
// the uplink interface with IP_UNICAST_IF / IPV6_UNICAST_IF (Windows).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace core::tun {

// 0 (the default) turns marking off.
void SetBypassMark(uint32_t mark);
uint32_t BypassMark();

// Windows: the interface indexes of the uplink per family; 0 binds nothing.
void SetBypassInterface(uint32_t v4, uint32_t v6);

// Marks a socket that is open but not yet connected; false when it failed.
bool Protect(asio::detail::socket_type fd);

// How the core's dials resolve host names: through the document's resolver
// (route.default_domain_resolver) or the running core's cached system
// lookups; empty: asio's resolver.
using DialResolverFn = std::function<asio::awaitable<std::vector<asio::ip::address>>(const std::string& host)>;
void SetDialResolver(DialResolverFn fn);
const DialResolverFn& DialResolver();

// A TCP connection to an IP literal from a marked socket, TCP_NODELAY set.
asio::awaitable<asio::ip::tcp::socket> DialProtected(const asio::ip::address& ip, uint16_t port);

}  // namespace core::tun
