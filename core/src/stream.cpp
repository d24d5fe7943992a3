#include "stream.h"

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/x509v3.h>

namespace core {

namespace {
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

constexpr unsigned kInlineOps = 16;

TcpStream::TcpStream(asio::ip::tcp::socket s) : sock_(std::move(s)) {
    asio::error_code ec;
    sock_.non_blocking(true, ec);  // the synchronous calls below must never block
}

asio::awaitable<void> TcpStream::yieldSometimes() {
    if (++inlineOps_ < kInlineOps) co_return;
    inlineOps_ = 0;
    co_await asio::post(sock_.get_executor(), asio::use_awaitable);
}

asio::awaitable<std::size_t> TcpStream::read(Bytes buf) {
    for (;;) {
        asio::error_code ec;
        std::size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (ec == asio::error::eof) co_return 0;
        if (!ec) {
            co_await yieldSometimes();
            co_return n;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) throw asio::system_error(ec);
        inlineOps_ = 0;
        auto [wec] = co_await sock_.async_wait(asio::ip::tcp::socket::wait_read, tuple);
        if (wec) throw asio::system_error(wec);
    }
}

asio::awaitable<void> TcpStream::write(ConstBytes head, Bytes body) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
    while (bufs[0].size() + bufs[1].size() > 0) {
        asio::error_code ec;
        std::size_t n = sock_.write_some(bufs, ec);
        if (!ec) {
            std::size_t first = std::min(n, bufs[0].size());
            bufs[0] += first;
            bufs[1] += n - first;
            continue;
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) throw asio::system_error(ec);
        inlineOps_ = 0;
        auto [wec] = co_await sock_.async_wait(asio::ip::tcp::socket::wait_write, tuple);
        if (wec) throw asio::system_error(wec);
    }
    co_await yieldSometimes();
}

asio::awaitable<void> TcpStream::shutdownWrite() {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return;
}

void TcpStream::close() {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock_.close(ec);
}

TlsStream::TlsStream(asio::ip::tcp::socket s, asio::ssl::context& ctx) : ssl_(std::move(s), ctx) {}

asio::awaitable<void> TlsStream::handshake(const std::string& serverName, bool insecure) {
    SSL* ssl = ssl_.native_handle();
    asio::error_code ec;
    (void)asio::ip::make_address(serverName, ec);  // IP literal: no SNI, IP check
    if (ec && !serverName.empty()) SSL_set_tlsext_host_name(ssl, serverName.c_str());
    if (!insecure) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int ok = ec ? X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size())
                    : X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
        if (ok != 1) throw asio::system_error(asio::error::invalid_argument, "tls server name");
        ssl_.set_verify_mode(asio::ssl::verify_peer);
    } else {
        ssl_.set_verify_mode(asio::ssl::verify_none);
    }
    co_await ssl_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

asio::awaitable<std::size_t> TlsStream::read(Bytes buf) {
    auto [ec, n] = co_await ssl_.async_read_some(asio::buffer(buf.data(), buf.size()), tuple);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return n;
    if (ec) throw asio::system_error(ec);
    co_return n;
}

asio::awaitable<void> TlsStream::write(ConstBytes head, Bytes body) {
    if (head.empty()) {
        co_await asio::async_write(ssl_, asio::buffer(body.data(), body.size()), asio::use_awaitable);
        co_return;
    }
    // One TLS record for a frame header and its payload, not two.
    std::size_t total = head.size() + body.size();
    if (total > kRelayBuffer + 1024) {
        co_await asio::async_write(ssl_, asio::buffer(head.data(), head.size()), asio::use_awaitable);
        co_await asio::async_write(ssl_, asio::buffer(body.data(), body.size()), asio::use_awaitable);
        co_return;
    }
    if (!scratch_) scratch_.reset(new uint8_t[kRelayBuffer + 1024]);
    std::memcpy(scratch_.get(), head.data(), head.size());
    if (!body.empty()) std::memcpy(scratch_.get() + head.size(), body.data(), body.size());
    co_await asio::async_write(ssl_, asio::buffer(scratch_.get(), total), asio::use_awaitable);
}

void TlsStream::close() {
    asio::error_code ec;
    ssl_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ssl_.lowest_layer().close(ec);
}

std::unique_ptr<asio::ssl::context> NewClientTLSContext(bool insecure) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    if (!insecure) {
        asio::error_code ec;
        ctx->set_default_verify_paths(ec);
    }
    return ctx;
}

}  // namespace core
