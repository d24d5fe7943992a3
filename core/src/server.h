#pragma once
// The running core: listeners, outbounds, router and accounting on one
// io_context, one coroutine per connection.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "config.h"
#include "outbound.h"
#include "resolver.h"
#include "router.h"
#include "stats.h"
#include "tun/dns.h"
#include "tun/inbound.h"
#include "tun/protect.h"

namespace core {

struct Timeouts {
    std::chrono::seconds handshake{30};
    std::chrono::seconds idle{300};
    // Once the client has finished sending: transports without half-close
    // (WebSocket, TLS) never tell the server, so do not wait as long.
    std::chrono::seconds halfClosed{10};
};

class Server {
public:
    // The tracker must outlive the io_context: connection frames still
    // pending when it is destroyed unregister themselves from it.
    Server(asio::io_context& io, const Config& cfg, Tracker& tracker);
    ~Server();
    // Binds every listener; on failure "path: problem" for the config error line.
    std::expected<void, std::string> listen();
    // Starts accepting; returns at once.
    void start();
    // Stops accepting; open connections end with the io_context.
    void stop();

    Tracker& tracker() { return tracker_; }
    Timeouts timeouts;

private:
    struct Listener {
        Inbound cfg;
        asio::ip::tcp::acceptor acceptor;
    };

    asio::awaitable<void> acceptLoop(Listener& l);
    asio::awaitable<void> serve(asio::ip::tcp::socket sock, const Inbound& in);

    asio::io_context& io_;
    Config cfg_;
    std::vector<std::unique_ptr<OutboundHandler>> outbounds_;
    Router router_;
    Tracker& tracker_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::unique_ptr<class Controller> controller_;
    // After the outbounds: the TUN inbound and its DNS end before them.
    std::unique_ptr<tun::DnsClient> dns_;
    std::unique_ptr<tun::TunService> tun_;
    std::unique_ptr<HostResolver> resolver_;
    bool dialResolverSet_ = false;  // the dials resolve through dns_ or resolver_
    friend class Session;
};

}  // namespace core
