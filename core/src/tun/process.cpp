// The asynchronous face of the socket-owner lookup, the same on every
// system: the lookup runs on the finder's worker, its answer resumes the
// caller on the caller's own executor.

#include "tun/process.h"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace core::tun {

asio::awaitable<std::optional<ProcessInfo>> ProcessFinder::find(uint8_t proto, asio::ip::address local,
                                                                uint16_t localPort, asio::ip::address remote,
                                                                uint16_t remotePort) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<ProcessInfo>)>(
        [&](auto handler) {
            asio::post(pool_, [this, handler = std::move(handler), work = asio::make_work_guard(ex), proto, local,
                                localPort, remote, remotePort]() mutable {
                auto found = findNow(proto, local, localPort, remote, remotePort);
                asio::post(work.get_executor(), [handler = std::move(handler), found = std::move(found)]() mutable {
                    std::move(handler)(std::move(found));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace core::tun
