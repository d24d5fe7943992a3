#include "protect.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace core::tun {

namespace {
std::atomic<uint32_t> mark{0};
std::atomic<uint32_t> uplink4{0};
std::atomic<uint32_t> uplink6{0};
DialResolverFn resolver;  // set and used on the core's one thread
}  // namespace

void SetDialResolver(DialResolverFn fn) { resolver = std::move(fn); }
const DialResolverFn& DialResolver() { return resolver; }

void SetBypassMark(uint32_t m) { mark = m; }
uint32_t BypassMark() { return mark; }

void SetBypassInterface(uint32_t v4, uint32_t v6) {
    uplink4 = v4;
    uplink6 = v6;
}

bool Protect(asio::detail::socket_type fd) {
#ifdef _WIN32
    uint32_t i4 = uplink4, i6 = uplink6;
    if (i4 == 0 && i6 == 0) return true;
    WSAPROTOCOL_INFOW info{};
    int len = sizeof info;
    if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL_INFOW, reinterpret_cast<char*>(&info), &len) != 0) return false;
    // IPv4's index goes in network byte order, IPv6's in host order.
    DWORD v4 = htonl(i4), v6 = i6;
    if (info.iAddressFamily == AF_INET)
        return i4 == 0 || ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v4), sizeof v4) == 0;
    if (i6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v6), sizeof v6) != 0)
        return false;
    // A dual-stack socket may reach an IPv4 server too.
    if (i4) (void)::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v4), sizeof v4);
    return true;
#else
    uint32_t m = mark;
    if (m == 0) return true;
#ifdef SO_MARK
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) == 0;
#else
    (void)fd;
    return false;  // no mark to set: such a dial cannot be kept off the tunnel
#endif
#endif
}

asio::awaitable<asio::ip::tcp::socket> DialProtected(const asio::ip::address& ip, uint16_t port) {
    asio::ip::tcp::socket sock(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint ep(ip, port);
    sock.open(ep.protocol());
    if (!Protect(sock.native_handle()))
        throw asio::system_error(asio::error::access_denied, "set socket mark");
    co_await sock.async_connect(ep, asio::use_awaitable);
    sock.set_option(asio::ip::tcp::no_delay(true));
    co_return sock;
}

}  // namespace core::tun
