#include "outbound.h"

#include <cstring>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "transport.h"
#include "vless.h"
#include "tun/protect.h"
#include "vmess_outbound.h"

namespace core {

namespace {

class DirectOutbound final : public OutboundHandler {
public:
    using OutboundHandler::OutboundHandler;
    asio::awaitable<std::unique_ptr<Stream>> dial(const Target& target) override {
        auto sock = co_await DialTCP(target.host, target.port);
        co_return std::make_unique<TcpStream>(std::move(sock));
    }
};

class BlockOutbound final : public OutboundHandler {
public:
    using OutboundHandler::OutboundHandler;
    asio::awaitable<std::unique_ptr<Stream>> dial(const Target&) override {
        throw asio::system_error(asio::error::make_error_code(asio::error::access_denied), "blocked");
        co_return nullptr;
    }
};

class ProxyOutbound : public OutboundHandler {
public:
    explicit ProxyOutbound(const Outbound& cfg) : OutboundHandler(cfg) {
        if (cfg_.tls.enabled) tls_ = NewClientTLSContext(cfg_.tls.insecure);
    }

protected:
    // TCP, then TLS, then the transport: what the proxy protocol writes into.
    asio::awaitable<std::unique_ptr<Stream>> dialTransport() {
        auto sock = co_await DialTCP(cfg_.server, cfg_.serverPort);
        std::unique_ptr<Stream> s;
        if (tls_) {
            auto t = std::make_unique<TlsStream>(std::move(sock), *tls_);
            co_await t->handshake(cfg_.tls.serverName.empty() ? cfg_.server : cfg_.tls.serverName, cfg_.tls.insecure);
            s = std::move(t);
        } else {
            s = std::make_unique<TcpStream>(std::move(sock));
        }
        if (cfg_.transport) {
            const auto& tr = *cfg_.transport;
            if (tr.type == "ws") {
                auto ws = std::make_unique<WsStream>(std::move(s), cfg_.server, tr.path, tr.headers);
                co_await ws->handshake();
                s = std::move(ws);
            } else {
                s = std::make_unique<HttpHeaderStream>(std::move(s), cfg_.server, tr.path, tr.headers);
            }
        }
        co_return s;
    }

private:
    std::unique_ptr<asio::ssl::context> tls_;
};

class VlessOutbound final : public ProxyOutbound {
public:
    using ProxyOutbound::ProxyOutbound;
    asio::awaitable<std::unique_ptr<PacketConn>> dialPacket(const Target& target) override {
        auto s = co_await dialTransport();
        co_return co_await NewVlessPacketConn(std::move(s), cfg_.uuid, target);
    }
    asio::awaitable<std::unique_ptr<Stream>> dial(const Target& target) override {
        auto s = co_await dialTransport();
        std::string hdr = VlessRequestHeader(cfg_.uuid, target);
        co_await s->write({reinterpret_cast<uint8_t*>(hdr.data()), hdr.size()});
        co_return NewVlessResponseStream(std::move(s));
    }
};

class VmessOutbound final : public ProxyOutbound {
public:
    using ProxyOutbound::ProxyOutbound;
    asio::awaitable<std::unique_ptr<Stream>> dial(const Target& target) override {
        auto s = co_await dialTransport();
        co_return co_await NewVmessStream(std::move(s), cfg_, target);
    }
    asio::awaitable<std::unique_ptr<PacketConn>> dialPacket(const Target& target) override {
        auto s = co_await dialTransport();
        co_return co_await NewVmessPacketConn(std::move(s), cfg_, target);
    }
};

}  // namespace

asio::awaitable<std::unique_ptr<PacketConn>> OutboundHandler::dialPacket(const Target&) {
    throw asio::system_error(asio::error::make_error_code(asio::error::operation_not_supported),
                             name() + " does not carry UDP");
    co_return nullptr;
}

asio::awaitable<asio::ip::tcp::socket> DialTCP(const std::string& host, uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    asio::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(ip, port);
    } else if (const auto& resolve = tun::DialResolver()) {
        // The document's resolver: under a TUN device the system's would loop.
        auto addresses = co_await resolve(host);
        for (const auto& a : addresses) endpoints.emplace_back(a, port);
    } else {
        asio::ip::tcp::resolver resolver(ex);
        auto results = co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
        for (const auto& e : results) endpoints.push_back(e.endpoint());
    }
    asio::error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        asio::ip::tcp::socket sock(ex);
        sock.open(ep.protocol(), last);
        if (last) continue;
        // Under auto_route the core's own connections carry the bypass mark.
        if (!tun::Protect(sock.native_handle())) {
            last = asio::error::access_denied;
            continue;
        }
        auto [cec] = co_await sock.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
        if (!cec) {
            sock.set_option(asio::ip::tcp::no_delay(true), ec);
            co_return sock;
        }
        last = cec;
    }
    throw asio::system_error(last);
}

std::string VlessRequestHeader(const UUID& id, const Target& target) {
    std::string h;
    h.reserve(24 + target.host.size());
    h.push_back(0);  // version
    h.append(reinterpret_cast<const char*>(id.data()), id.size());
    h.push_back(0);  // no addons
    h.push_back(1);  // TCP
    h.push_back(static_cast<char>(target.port >> 8));
    h.push_back(static_cast<char>(target.port & 0xff));
    if (auto ip = target.ip()) {
        if (ip->is_v4()) {
            h.push_back(1);
            auto b = ip->to_v4().to_bytes();
            h.append(reinterpret_cast<const char*>(b.data()), b.size());
        } else {
            h.push_back(3);
            auto b = ip->to_v6().to_bytes();
            h.append(reinterpret_cast<const char*>(b.data()), b.size());
        }
    } else {
        h.push_back(2);
        h.push_back(static_cast<char>(target.host.size()));
        h += target.host;
    }
    return h;
}

std::unique_ptr<OutboundHandler> NewOutbound(const Outbound& cfg) {
    if (cfg.type == "vless") return std::make_unique<VlessOutbound>(cfg);
    if (cfg.type == "vmess") return std::make_unique<VmessOutbound>(cfg);
    if (cfg.type == "block") return std::make_unique<BlockOutbound>(cfg);
    return std::make_unique<DirectOutbound>(cfg);
}

}  // namespace core
