#pragma once
// Transports that wrap a stream before the proxy protocol: WebSocket (RFC
// 6455 client) and the HTTP/1.1 header disguise v2ray's "http" TCP header
// setting expects.

#include <map>
#include <string>

#include "stream.h"

namespace core {

class WsStream final : public Stream {
public:
    WsStream(std::unique_ptr<Stream> inner, std::string host, std::string path,
             std::map<std::string, std::string> headers);
    // Sends the upgrade request and checks the 101 answer.
    asio::awaitable<void> handshake();
    asio::awaitable<std::size_t> read(Bytes buf) override;
    asio::awaitable<void> write(ConstBytes head, Bytes body) override;
    using Stream::write;
    void close() override { inner_->close(); }

private:
    asio::awaitable<void> fill(std::size_t need);
    asio::awaitable<void> sendControl(uint8_t opcode, ConstBytes payload);
    asio::awaitable<void> lockWrite();
    void unlockWrite();
    std::size_t frameHeader(uint8_t opcode, std::size_t length, uint8_t* out, uint32_t& mask);

    std::unique_ptr<Stream> inner_;
    std::string host_;
    std::string path_;
    std::map<std::string, std::string> headers_;

    // Read side: buffered frame headers, unread payload of the current frame.
    std::unique_ptr<uint8_t[]> in_;
    std::size_t inStart_ = 0;
    std::size_t inEnd_ = 0;
    uint64_t payloadLeft_ = 0;
    bool payloadMasked_ = false;
    uint32_t payloadMask_ = 0;
    uint64_t payloadPos_ = 0;
    bool closed_ = false;

    // Write side: the reader may answer pings while the writer is busy.
    bool writing_ = false;
    std::unique_ptr<asio::steady_timer> writeWait_;
    uint64_t rng_;
    std::array<uint8_t, 14 + 256> hdr_{};
    bool closeSent_ = false;
};

class HttpHeaderStream final : public Stream {
public:
    HttpHeaderStream(std::unique_ptr<Stream> inner, std::string host, std::string path,
                     std::map<std::string, std::string> headers);
    asio::awaitable<std::size_t> read(Bytes buf) override;
    asio::awaitable<void> write(ConstBytes head, Bytes body) override;
    using Stream::write;
    asio::awaitable<void> shutdownWrite() override { return inner_->shutdownWrite(); }
    void close() override { inner_->close(); }

private:
    std::unique_ptr<Stream> inner_;
    std::string request_;
    bool requestSent_ = false;
    bool responseRead_ = false;
    std::string pending_;  // response bytes read past the header
    std::size_t pendingPos_ = 0;
};

// RFC 6455 accept value for a key; exposed for tests.
std::string WebSocketAccept(const std::string& key);

}  // namespace core
