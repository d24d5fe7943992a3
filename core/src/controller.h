#pragma once
// Clash-compatible controller: GET /traffic (a JSON object per second),
// /connections, /version and /proxies/{tag}/delay (a latency test through one
// outbound), behind an optional bearer secret.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <expected>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "config.h"
#include "stats.h"

namespace core {

inline constexpr const char* kVersion = "1.12.0-tunvora";
// A connected client keeps two or three connections open, a latency test one
// per server it measures; more are refused at once.
inline constexpr int kMaxControllerClients = 256;

class OutboundHandler;
// The outbound of a tag, or nullptr.
using OutboundLookup = std::function<OutboundHandler*(const std::string& tag)>;

class Controller {
public:
    Controller(asio::io_context& io, const ControllerOptions& cfg, Tracker& tracker, OutboundLookup outbounds = {});
    std::expected<void, std::string> listen();
    void start();
    void stop();

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> sampler();
    asio::awaitable<void> serve(asio::ip::tcp::socket sock);
    asio::awaitable<std::string> delay(std::string_view tag, std::string_view query, bool keepAlive);

    asio::io_context& io_;
    ControllerOptions cfg_;
    Tracker& tracker_;
    OutboundLookup outbounds_;
    asio::ip::tcp::acceptor acceptor_;
    bool stopped_ = false;
    // Connections being served; shared with them, as their frames may be
    // destroyed after us.
    std::shared_ptr<int> clients_ = std::make_shared<int>(0);
};

// Constant-time check of an Authorization header value against the secret.
bool Authorized(std::string_view authorization, std::string_view secret);
// The /connections document.
std::string ConnectionsJSON(const Tracker& t);

}  // namespace core
