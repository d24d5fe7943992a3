#include "vless.h"

#include <cstring>

namespace core {

namespace {

// The request header has gone out already (a server-first protocol must not
// wait on the client); the response header is stripped on first read.
class VlessStream final : public Stream {
public:
    explicit VlessStream(std::unique_ptr<Stream> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::size_t> read(Bytes buf) override {
        while (headerLeft_ > 0) {
            std::size_t n = co_await inner_->read(buf);
            if (n == 0) co_return 0;
            std::size_t i = 0;
            while (i < n && headerLeft_ > 0) {
                if (headerSeen_ == 0 && buf[i] != 0)
                    throw asio::system_error(asio::error::make_error_code(asio::error::connection_aborted),
                                             "vless: unexpected response version");
                if (headerSeen_ == 1) headerLeft_ += buf[i];  // addons length
                ++headerSeen_;
                --headerLeft_;
                ++i;
            }
            if (i < n) {
                std::memmove(buf.data(), buf.data() + i, n - i);
                co_return n - i;
            }
        }
        co_return co_await inner_->read(buf);
    }
    asio::awaitable<void> write(ConstBytes head, Bytes body) override { return inner_->write(head, body); }
    using Stream::write;
    asio::awaitable<void> shutdownWrite() override { return inner_->shutdownWrite(); }
    void close() override { inner_->close(); }
    // Past the response header the payload is the transport's own bytes.
    asio::ip::tcp::socket* rawReadSocket() override { return headerLeft_ == 0 ? inner_->rawReadSocket() : nullptr; }
    asio::ip::tcp::socket* rawWriteSocket() override { return inner_->rawWriteSocket(); }

private:
    std::unique_ptr<Stream> inner_;
    std::size_t headerLeft_ = 2;
    std::size_t headerSeen_ = 0;
};

}  // namespace

std::unique_ptr<Stream> NewVlessResponseStream(std::unique_ptr<Stream> inner) {
    return std::make_unique<VlessStream>(std::move(inner));
}

}  // namespace core
