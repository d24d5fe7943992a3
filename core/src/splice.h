#pragma once
// Moving a relay's bytes between two TCP sockets inside the kernel (splice
// through a pipe), for streams whose layers no longer transform the bytes.

#include <cstddef>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace core {

// Moves bytes from `from` to `to` until `from` ends (true). False, with
// nothing moved, when the kernel path is not available here; the caller
// then copies as usual. Errors are thrown like a Stream's.
asio::awaitable<bool> SpliceRelay(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                  const std::function<void(std::size_t)>& moved);

}  // namespace core
