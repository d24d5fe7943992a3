#pragma once
// A byte stream that the layers (TCP, TLS, WebSocket, HTTP header, VLESS,
// VMess) stack on one another. One coroutine reads and one writes at a time.
// Errors other than a clean end of stream are thrown as asio::system_error
// and caught where the connection is handled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

namespace core {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

// Relay buffers; a layer's own buffers are sized to take one of these whole.
inline constexpr std::size_t kRelayBuffer = 64 * 1024;

class Stream {
public:
    virtual ~Stream() = default;
    // At least one byte, or 0 when the peer has finished sending.
    virtual asio::awaitable<std::size_t> read(Bytes buf) = 0;
    // Writes head then body as one unit. A layer may overwrite body (masking,
    // in-place encryption), so callers hand over scratch they no longer need.
    virtual asio::awaitable<void> write(ConstBytes head, Bytes body) = 0;
    // No more writes from us; a no-op where the layer has no half-close.
    virtual asio::awaitable<void> shutdownWrite() { co_return; }
    // Ends the stream now; pending operations fail.
    virtual void close() = 0;
    // Like read, but a layer that already holds the bytes (decrypted in its
    // own buffer) hands back a view of them rather than copying into buf;
    // at most buf.size() bytes, empty at the end. The view lasts until the
    // next read and may be overwritten like a write's body.
    virtual asio::awaitable<Bytes> readView(Bytes buf) {
        std::size_t n = co_await read(buf);
        co_return buf.first(n);
    }
    // The socket whose bytes this stream's reads (writes) are, once no layer
    // transforms them; nullptr while one does. Lets a relay move the bytes
    // inside the kernel.
    virtual asio::ip::tcp::socket* rawReadSocket() { return nullptr; }
    virtual asio::ip::tcp::socket* rawWriteSocket() { return nullptr; }

    asio::awaitable<void> write(Bytes body) { return write({}, body); }
};

// Reads and writes go straight to the socket while it is ready and wait for
// readiness only when it is not: an asynchronous operation that completes at
// once still costs a trip through the scheduler and another poll. Every so
// many such operations the stream yields, so a busy one holds up no other.
class TcpStream final : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket s);
    asio::awaitable<std::size_t> read(Bytes buf) override;
    asio::awaitable<void> write(ConstBytes head, Bytes body) override;
    using Stream::write;
    asio::awaitable<void> shutdownWrite() override;
    void close() override;
    asio::ip::tcp::socket* rawReadSocket() override { return &sock_; }
    asio::ip::tcp::socket* rawWriteSocket() override { return &sock_; }
    asio::ip::tcp::socket& socket() { return sock_; }

private:
    asio::awaitable<void> yieldSometimes();

    asio::ip::tcp::socket sock_;
    unsigned inlineOps_ = 0;  // operations done without a wait since the last yield
};

class TlsStream final : public Stream {
public:
    TlsStream(asio::ip::tcp::socket s, asio::ssl::context& ctx);
    // SNI and, unless insecure, chain and host name checks for serverName.
    asio::awaitable<void> handshake(const std::string& serverName, bool insecure);
    asio::awaitable<std::size_t> read(Bytes buf) override;
    asio::awaitable<void> write(ConstBytes head, Bytes body) override;
    using Stream::write;
    void close() override;

private:
    asio::ssl::stream<asio::ip::tcp::socket> ssl_;
    std::unique_ptr<uint8_t[]> scratch_;
};

// Client-side TLS context: system trust store (OpenSSL default paths, so
// SSL_CERT_FILE / SSL_CERT_DIR apply), TLS 1.2 or newer.
std::unique_ptr<asio::ssl::context> NewClientTLSContext(bool insecure);

}  // namespace core
