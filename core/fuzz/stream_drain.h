#pragma once
// What the stream-reader fuzz targets share: the fuzz input as the bytes a
// server sends, arriving in pieces of a chosen size, and a reader drained to
// its end on a private io_context.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "stream.h"

namespace fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// Reads hand out at most `piece` bytes; writes (pongs, close replies) are dropped.
class MemoryStream final : public core::Stream {
public:
    MemoryStream(std::span<const uint8_t> in, std::size_t piece) : in_(in), piece_(std::max<std::size_t>(piece, 1)) {}
    asio::awaitable<std::size_t> read(core::Bytes buf) override {
        std::size_t n = std::min({piece_, buf.size(), in_.size() - pos_});
        if (n > 0) std::memcpy(buf.data(), in_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }
    asio::awaitable<void> write(core::ConstBytes, core::Bytes) override { co_return; }
    using Stream::write;
    void close() override {}

private:
    std::span<const uint8_t> in_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

struct Drained {
    std::vector<uint8_t> out;
    bool failed = false;
};

// Reads with a buffer of bufSize until the end or an error.
template <class Wrap>
Drained Drain(std::span<const uint8_t> in, std::size_t piece, std::size_t bufSize, Wrap wrap) {
    Drained d;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::unique_ptr<core::Stream> s = wrap(std::make_unique<MemoryStream>(in, piece));
            std::vector<uint8_t> buf(bufSize);
            try {
                for (;;) {
                    std::size_t n = co_await s->read({buf.data(), buf.size()});
                    if (n == 0) break;
                    check(n <= buf.size());
                    d.out.insert(d.out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
                    check(d.out.size() <= in.size());  // no reader makes bytes up
                }
            } catch (const std::exception&) {
                d.failed = true;
            }
        },
        asio::detached);
    io.run();
    return d;
}

// The same reader over the same bytes, whole and in small pieces with a
// small buffer: how the bytes arrive must not change what is handed up.
template <class Wrap>
void CheckSplitInvariant(const uint8_t* data, std::size_t size, Wrap wrap) {
    if (size < 1) return;
    std::size_t piece = 1 + data[0] % 7;
    std::size_t small = 1 + data[0] / 7 % 13;
    std::span<const uint8_t> in(data + 1, size - 1);
    Drained whole = Drain(in, in.size(), core::kRelayBuffer, wrap);
    Drained split = Drain(in, piece, small, wrap);
    check(whole.failed == split.failed);
    if (!whole.failed) check(whole.out == split.out);
}

}  // namespace fuzz
