#include "protect.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace core::tun {

namespace {
std::atomic<uint32_t> mark{0};
DialResolverFn resolver;  // set and used on the core's one thread
}  // namespace

void SetDialResolver(DialResolverFn fn) { resolver = std::move(fn); }
const DialResolverFn& DialResolver() { return resolver; }

void SetBypassMark(uint32_t m) { mark = m; }
uint32_t BypassMark() { return mark; }

bool Protect(asio::detail::socket_type fd) {
    uint32_t m = mark;
    if (m == 0) return true;
#ifdef SO_MARK
    return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) == 0;
#else
    (void)fd;
    return false;  // no mark to set: such a dial cannot be kept off the tunnel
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
