#include "splice.h"

#include <asio/use_awaitable.hpp>

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace core {

#ifdef __linux__
namespace {

constexpr std::size_t kPipeSize = 256 * 1024;

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

[[noreturn]] void throwErrno() { throw asio::system_error(asio::error_code(errno, asio::system_category())); }

}  // namespace

asio::awaitable<bool> SpliceRelay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                  const std::function<void(std::size_t)>& moved) {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) co_return false;
    p.r = fds[0];
    p.w = fds[1];
    (void)::fcntl(p.w, F_SETPIPE_SZ, static_cast<int>(kPipeSize));  // a bigger pipe is only an optimisation
    from.native_non_blocking(true);
    to.native_non_blocking(true);
    const int src = from.native_handle();
    const int dst = to.native_handle();
    for (;;) {
        ssize_t n = ::splice(src, nullptr, p.w, nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) co_return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throwErrno();
            co_await from.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
            continue;
        }
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            ssize_t m = ::splice(p.r, nullptr, dst, nullptr, left, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) throwErrno();
                co_await to.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
                continue;
            }
            left -= static_cast<std::size_t>(m);
        }
        moved(static_cast<std::size_t>(n));
    }
}
#else
asio::awaitable<bool> SpliceRelay(asio::ip::tcp::socket&, asio::ip::tcp::socket&, const std::function<void(std::size_t)>&) {
    co_return false;
}
#endif

}  // namespace core
