#include "transport.h"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "http_parse.h"

namespace core {

namespace {

constexpr std::size_t kWsIn = 64 * 1024;
constexpr std::size_t kMaxControl = 125;

std::string base64(const uint8_t* p, std::size_t n) {
    std::string out(4 * ((n + 2) / 3), '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(len));
    return out;
}

uint64_t seed() {
    uint64_t s = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s);
    return s | 1;
}

uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// XOR with the 4-byte key starting at key offset `pos`.
void applyMask(uint8_t* p, std::size_t n, uint32_t key, uint64_t pos) {
    uint8_t k[4];
    std::memcpy(k, &key, 4);
    std::size_t i = 0;
    // Byte-wise until the key phase is aligned, then 8 bytes at a time.
    while (i < n && ((pos + i) & 3) != 0) {
        p[i] ^= k[(pos + i) & 3];
        ++i;
    }
    uint64_t wide;
    uint8_t kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&wide, kk, 8);
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        v ^= wide;
        std::memcpy(p + i, &v, 8);
    }
    for (; i < n; ++i) p[i] ^= k[(pos + i) & 3];
}

std::string hostHeader(const std::map<std::string, std::string>& headers, const std::string& fallback) {
    for (const auto& [k, v] : headers) {
        if (http::EqualsNoCase(k, "host")) return v;
    }
    return fallback;
}

[[noreturn]] void protocolError(const char* what) {
    throw asio::system_error(asio::error::make_error_code(asio::error::connection_aborted), what);
}

}  // namespace

std::string WebSocketAccept(const std::string& key) {
    std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    return base64(digest, sizeof digest);
}

WsStream::WsStream(std::unique_ptr<Stream> inner, std::string host, std::string path,
                   std::map<std::string, std::string> headers)
    : inner_(std::move(inner)), host_(std::move(host)), path_(std::move(path)), headers_(std::move(headers)),
      in_(new uint8_t[kWsIn]), rng_(seed()) {}

asio::awaitable<void> WsStream::handshake() {
    uint8_t raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string key = base64(raw, sizeof raw);
    std::string req = "GET " + path_ + " HTTP/1.1\r\nHost: " + hostHeader(headers_, host_) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& [k, v] : headers_) {
        if (http::EqualsNoCase(k, "host")) continue;
        req += k + ": " + v + "\r\n";
    }
    req += "\r\n";
    co_await inner_->write({reinterpret_cast<uint8_t*>(req.data()), req.size()});

    for (;;) {
        std::string_view got(reinterpret_cast<const char*>(in_.get()), inEnd_);
        auto r = http::ParseResponseHead(got, kWsIn);
        if (r.status == http::Parse::Error) protocolError("websocket handshake: bad response");
        if (r.status == http::Parse::Ok) {
            if (r.value.status != 101) protocolError("websocket handshake: server refused the upgrade");
            auto* accept = http::Find(r.value.headers, "sec-websocket-accept");
            if (!accept || accept->value != WebSocketAccept(key)) protocolError("websocket handshake: bad accept key");
            inStart_ = r.consumed;
            co_return;
        }
        std::size_t n = co_await inner_->read({in_.get() + inEnd_, kWsIn - inEnd_});
        if (n == 0) protocolError("websocket handshake: connection closed");
        inEnd_ += n;
    }
}

asio::awaitable<void> WsStream::fill(std::size_t need) {
    if (inEnd_ - inStart_ >= need) co_return;
    if (inStart_ > 0) {
        std::memmove(in_.get(), in_.get() + inStart_, inEnd_ - inStart_);
        inEnd_ -= inStart_;
        inStart_ = 0;
    }
    while (inEnd_ < need) {
        std::size_t n = co_await inner_->read({in_.get() + inEnd_, kWsIn - inEnd_});
        if (n == 0) protocolError("websocket: connection closed inside a frame");
        inEnd_ += n;
    }
}

asio::awaitable<std::size_t> WsStream::read(Bytes buf) {
    // Hands up as much payload as is already buffered, across frames (a
    // server sends one frame per chunk of its protocol), and blocks only
    // when nothing at all is at hand.
    std::size_t out = 0;
    for (;;) {
        if (closed_) co_return out;
        std::size_t avail = inEnd_ - inStart_;
        if (payloadLeft_ > 0) {
            if (avail == 0) {
                if (out > 0) co_return out;
                // Large payloads go straight into the caller's buffer.
                std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(payloadLeft_, buf.size()));
                std::size_t n = co_await inner_->read(buf.first(want));
                if (n == 0) protocolError("websocket: connection closed inside a frame");
                if (payloadMasked_) applyMask(buf.data(), n, payloadMask_, payloadPos_);
                payloadPos_ += n;
                payloadLeft_ -= n;
                co_return n;
            }
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>({payloadLeft_, avail, buf.size() - out}));
            std::memcpy(buf.data() + out, in_.get() + inStart_, n);
            if (payloadMasked_) applyMask(buf.data() + out, n, payloadMask_, payloadPos_);
            inStart_ += n;
            out += n;
            payloadPos_ += n;
            payloadLeft_ -= n;
            if (out == buf.size()) co_return out;
            continue;
        }
        // Next frame header; with payload already in hand, only when whole.
        std::size_t hlen = 2;
        if (avail >= 2) {
            const uint8_t* h = in_.get() + inStart_;
            uint64_t len7 = h[1] & 0x7f;
            hlen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((h[1] & 0x80) ? 4 : 0);
        }
        if (avail < hlen) {
            if (out > 0) co_return out;
            if (avail == 0) {
                inStart_ = inEnd_ = 0;
                std::size_t n = co_await inner_->read({in_.get(), kWsIn});
                if (n == 0) co_return 0;  // peer closed without a close frame
                inEnd_ = n;
            }
            co_await fill(hlen);
            continue;
        }
        const uint8_t* h = in_.get() + inStart_;
        uint8_t opcode = h[0] & 0x0f;
        bool masked = h[1] & 0x80;
        uint64_t len = h[1] & 0x7f;
        if (len == 126) len = (uint64_t{h[2]} << 8) | h[3];
        else if (len == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
        }
        // RFC 6455: a server never masks, and a 64-bit length has its top bit clear.
        if (masked) protocolError("websocket: masked frame from the server");
        if (len >> 63) protocolError("websocket: frame length out of range");
        uint32_t mask = 0;
        if (opcode >= 8) {
            if (len > kMaxControl) protocolError("websocket: oversized control frame");
            if (avail < hlen + len) {
                if (out > 0) co_return out;
                co_await fill(hlen + len);
            }
            uint8_t payload[kMaxControl];
            std::memcpy(payload, in_.get() + inStart_ + hlen, len);
            inStart_ += hlen + len;
            if (masked) applyMask(payload, len, mask, 0);
            if (opcode == 8) {
                closed_ = true;
                if (!closeSent_) {
                    closeSent_ = true;
                    try {
                        co_await sendControl(8, {payload, std::min<std::size_t>(len, 2)});
                    } catch (const std::exception&) {
                    }
                }
                co_return out;
            }
            if (opcode == 9) co_await sendControl(10, {payload, len});
            continue;  // pong or unknown control: nothing to hand up
        }
        if (opcode != 0 && opcode != 1 && opcode != 2) protocolError("websocket: unknown opcode");
        inStart_ += hlen;
        payloadLeft_ = len;
        payloadMasked_ = masked;
        payloadMask_ = mask;
        payloadPos_ = 0;
    }
}

std::size_t WsStream::frameHeader(uint8_t opcode, std::size_t length, uint8_t* out, uint32_t& mask) {
    std::size_t n = 0;
    out[n++] = static_cast<uint8_t>(0x80 | opcode);
    if (length < 126) {
        out[n++] = static_cast<uint8_t>(0x80 | length);
    } else if (length <= 0xffff) {
        out[n++] = 0x80 | 126;
        out[n++] = static_cast<uint8_t>(length >> 8);
        out[n++] = static_cast<uint8_t>(length);
    } else {
        out[n++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) out[n++] = static_cast<uint8_t>(uint64_t{length} >> (8 * i));
    }
    mask = static_cast<uint32_t>(next(rng_));
    std::memcpy(out + n, &mask, 4);
    return n + 4;
}

asio::awaitable<void> WsStream::lockWrite() {
    while (writing_) {
        if (!writeWait_) writeWait_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
        writeWait_->expires_at(asio::steady_timer::time_point::max());
        co_await writeWait_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    writing_ = true;
}

void WsStream::unlockWrite() {
    writing_ = false;
    if (writeWait_) writeWait_->cancel();
}

asio::awaitable<void> WsStream::sendControl(uint8_t opcode, ConstBytes payload) {
    co_await lockWrite();
    try {
        uint8_t frame[14 + kMaxControl];
        uint32_t mask;
        std::size_t n = frameHeader(opcode, payload.size(), frame, mask);
        std::memcpy(frame + n, payload.data(), payload.size());
        applyMask(frame + n, payload.size(), mask, 0);
        co_await inner_->write({frame, n + payload.size()});
    } catch (...) {
        unlockWrite();
        throw;
    }
    unlockWrite();
}

asio::awaitable<void> WsStream::write(ConstBytes head, Bytes body) {
    if (head.size() > 256) protocolError("websocket: header prefix too long");
    co_await lockWrite();
    try {
        uint32_t mask;
        std::size_t n = frameHeader(2, head.size() + body.size(), hdr_.data(), mask);
        if (!head.empty()) std::memcpy(hdr_.data() + n, head.data(), head.size());  // data() may be null
        applyMask(hdr_.data() + n, head.size(), mask, 0);
        applyMask(body.data(), body.size(), mask, head.size());
        co_await inner_->write({hdr_.data(), n + head.size()}, body);
    } catch (...) {
        unlockWrite();
        throw;
    }
    unlockWrite();
}

HttpHeaderStream::HttpHeaderStream(std::unique_ptr<Stream> inner, std::string host, std::string path,
                                   std::map<std::string, std::string> headers)
    : inner_(std::move(inner)) {
    request_ = "GET " + path + " HTTP/1.1\r\nHost: " + hostHeader(headers, host) + "\r\n";
    for (const auto& [k, v] : headers) {
        if (http::EqualsNoCase(k, "host")) continue;
        request_ += k + ": " + v + "\r\n";
    }
    request_ +=
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept-Encoding: gzip, deflate\r\n"
        "Connection: keep-alive\r\nPragma: no-cache\r\n\r\n";
}

asio::awaitable<void> HttpHeaderStream::write(ConstBytes head, Bytes body) {
    if (requestSent_) {
        co_await inner_->write(head, body);
        co_return;
    }
    requestSent_ = true;
    request_.append(reinterpret_cast<const char*>(head.data()), head.size());
    co_await inner_->write({reinterpret_cast<const uint8_t*>(request_.data()), request_.size()}, body);
    request_.clear();
    request_.shrink_to_fit();
}

asio::awaitable<std::size_t> HttpHeaderStream::read(Bytes buf) {
    if (!responseRead_) {
        std::string head;
        for (;;) {
            std::size_t n = co_await inner_->read(buf);
            if (n == 0) co_return 0;
            head.append(reinterpret_cast<const char*>(buf.data()), n);
            auto r = http::ParseResponseHead(head, 8192);
            if (r.status == http::Parse::Error) protocolError("http header: bad response");
            if (r.status == http::Parse::Ok) {
                pending_ = head.substr(r.consumed);
                break;
            }
        }
        responseRead_ = true;
    }
    if (pendingPos_ < pending_.size()) {
        std::size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
        std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
        pendingPos_ += n;
        if (pendingPos_ == pending_.size()) {
            pending_.clear();
            pending_.shrink_to_fit();
            pendingPos_ = 0;
        }
        co_return n;
    }
    co_return co_await inner_->read(buf);
}

}  // namespace core
