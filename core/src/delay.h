#pragma once
// The latency test of one outbound, as the controller's
// GET /proxies/{tag}/delay?url=<probe>&timeout=<ms> answers it: the time a
// plain HTTP request through the outbound takes, from the dial to the first
// byte of the answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

namespace core {

class OutboundHandler;

struct ProbeURL {
    std::string host;
    uint16_t port = 80;
    std::string path = "/";
};

// "http://host[:port][/path]"; the reason for anything else.
std::expected<ProbeURL, std::string> ParseProbeURL(std::string_view url);
// %XX decoded (and '+' as a blank, in a query); nullopt on a broken escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace = false);
// The decoded value of key in a query ("a=1&b=2"); nullopt when absent or broken.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

struct DelayReply {
    int status;        // 200, 503 (the request failed) or 504 (no answer in time)
    std::string body;  // {"delay":<ms>} or {"message":...}
};

// Times one request through out. Answers within timeout whatever the outbound
// does: a dial that hangs is left to end on its own and its answer dropped.
asio::awaitable<DelayReply> MeasureDelay(asio::io_context& io, OutboundHandler& out, const ProbeURL& url,
                                         std::chrono::milliseconds timeout);

}  // namespace core
