/*
 * Times one plain HTTP GET through a given outbound and turns the outcome into a status code and a
 * JSON body. Small string helpers decode query values and split and check a probe address.
 * MeasureDelay starts a detached probe and sleeps on a timer; the probe races the request against
 * a timer of its own, writes the outcome to a shared Probe and cancels the sleeper's timer. Both
 * timers matter: the losing side of the race may be slow to end after it is cancelled, and the
 * sleeper still answers on time.
 */
#include "delay.h"

#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "address.h"
#include "log.h"
#include "outbound.h"

namespace core {

using namespace asio::experimental::awaitable_operators;

namespace {

// The -1 for a character that is no hex digit is what lets PercentDecode reject a broken escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string message(std::string_view text) { return nlohmann::json{{"message", text}}.dump(); }

// What the probe found, shared between it and the request waiting on it: the
// request may have answered "timeout" and gone by the time the probe ends.
struct Probe {
    explicit Probe(asio::io_context& io) : wake(io) {}
    asio::steady_timer wake;  // cancelled when the probe is done
    // Tells a finished probe from an expired wait; until it is set, ok and error carry no result.
    bool done = false;
    bool ok = false;
    std::chrono::steady_clock::duration took{};
    // The text "timeout" doubles as a signal: MeasureDelay answers 504 for it and 503 for other
    // errors.
    std::string error;
};

// One request through out: the time to the first bytes of its answer.
asio::awaitable<std::chrono::steady_clock::duration> timeRequestOrThrow(OutboundHandler& out, ProbeURL url) {
    // Started before the dial, so the connection setup through the outbound counts towards the
    // result.
    const auto start = std::chrono::steady_clock::now();
    const Target target{url.host, url.port};  // named: g++ 12 mishandles temporaries across co_await
    auto stream = co_await out.dial(target);
    // An IPv6 host is stored without brackets and needs them in the Host header: "::1" with port
    // 8080 becomes "[::1]:8080", with port 80 just "[::1]".
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.port != 80) host += ":" + std::to_string(url.port);
    std::string req = "GET " + url.path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUser-Agent: tunvora-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    co_await stream->write({reinterpret_cast<uint8_t*>(req.data()), req.size()});
    std::string head;
    std::vector<uint8_t> buf(512);
    // A read may deliver less than the five bytes of "HTTP/" that the check below compares, so
    // short pieces such as "HT" and "TP/1.1" are joined first.
    while (head.size() < 5) {
        std::size_t n = co_await stream->read({buf.data(), buf.size()});
        if (n == 0) throw std::runtime_error("the connection closed before an answer");
        head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    auto took = std::chrono::steady_clock::now() - start;
    stream->close();
    if (head.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("the answer is not HTTP");
    co_return took;
}

// The same, its failure as a value: "||" waits out the other side of a branch
// that throws.
asio::awaitable<std::expected<std::chrono::steady_clock::duration, std::string>> timeRequest(OutboundHandler& out,
                                                                                              ProbeURL url) {
    try {
        co_return co_await timeRequestOrThrow(out, std::move(url));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

asio::awaitable<void> runProbe(std::shared_ptr<Probe> p, OutboundHandler& out, ProbeURL url,
                               std::chrono::milliseconds timeout) {
    try {
        asio::steady_timer limit(co_await asio::this_coro::executor, timeout);
        // Index 0 means the request ended first, with a time or an error text; index 1 means the
        // timer did. The operator cancels the loser but also waits for it to end, so this line can
        // last longer than timeout.
        auto r = co_await (timeRequest(out, std::move(url)) || limit.async_wait(asio::use_awaitable));
        if (r.index() == 0 && std::get<0>(r)) {
            p->took = *std::get<0>(r);
            p->ok = true;
        } else if (r.index() == 0) {
            p->error = std::get<0>(r).error();
        } else {
            p->error = "timeout";
        }
    } catch (const std::exception& e) {
        p->error = e.what();
    }
    // Reached after a caught exception too. It is set before the cancel so that the woken request
    // finds the outcome complete.
    p->done = true;
    p->wake.cancel();
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plusIsSpace) {
            out += ' ';
        } else if (s[i] == '%') {
            // Both digits must lie inside the string: "%41" has size 3 and passes at i = 0, "%4"
            // has size 2 and is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A; the loop's own ++i then steps past the
            // last digit.
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        std::size_t eq = pair.find('=');
        // The key is compared undecoded and the first match wins. A key without '=' yields an
        // empty string, while a broken escape yields nullopt, just as an absent key does.
        if (pair.substr(0, eq) == key) return PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::expected<ProbeURL, std::string> ParseProbeURL(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.substr(0, kScheme.size()) != kScheme) return std::unexpected("only http:// probe addresses are supported");
    url.remove_prefix(kScheme.size());
    std::size_t slash = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, slash);
    ProbeURL p;
    if (slash != std::string_view::npos) {
        std::string_view rest = url.substr(slash);
        rest = rest.substr(0, rest.find('#'));
        p.path = rest.front() == '/' ? std::string(rest) : "/" + std::string(rest);
    }
    if (authority.find('@') != std::string_view::npos) return std::unexpected("a probe address carries no user");
    std::string_view hostPart = authority, portPart;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("bad IPv6 literal");
        // The brackets are dropped here and timeRequestOrThrow puts them back for the Host header.
        hostPart = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("bad host");
            portPart = after.substr(1);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostPart = authority.substr(0, colon);
        portPart = authority.substr(colon + 1);
    }
    if (hostPart.empty() || !ValidHost(std::string(hostPart))) return std::unexpected("bad host");
    p.host = std::string(hostPart);
    // An empty port, as in "host:", keeps the default of 80.
    if (!portPart.empty()) {
        unsigned v = 0;
        for (char c : portPart) {
            // Checking the limit at each digit keeps v from overflowing, however long the port
            // text is.
            if (c < '0' || c > '9' || (v = v * 10 + unsigned(c - '0')) > 65535) return std::unexpected("bad port");
        }
        if (v == 0) return std::unexpected("bad port");
        p.port = uint16_t(v);
    }
    for (char c : p.path) {
        // The path goes into the request line as it is, so a blank, CR or LF in it would change
        // the request that is sent.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::unexpected("bad path");
    }
    return p;
}

asio::awaitable<DelayReply> MeasureDelay(asio::io_context& io, OutboundHandler& out, const ProbeURL& url,
                                         std::chrono::milliseconds timeout) {
    // Shared ownership keeps the timer and the result alive for whichever of the two coroutines
    // ends last.
    auto p = std::make_shared<Probe>(io);
    p->wake.expires_after(timeout);
    // The probe gets its own copy of url, but out is passed by reference and has to outlive the
    // probe, which may still run after this coroutine has answered.
    asio::co_spawn(io, runProbe(p, out, url, timeout), asio::detached);
    // as_tuple hands the cancellation back as an error code; without it the normal wake-up would
    // arrive as an exception.
    auto [ec] = co_await p->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;  // cancelled: the probe is done; expired: it is not
    // Either timer may fire first: ours leaves done unset, the probe's own leaves the text
    // "timeout". Both mean 504.
    if (!p->done || (!p->ok && p->error == "timeout")) co_return DelayReply{504, message("Timeout")};
    if (!p->ok) {
        CLOG(Debug, "clash-api: delay test via %s: %s", out.name().c_str(), p->error.c_str());
        co_return DelayReply{503, message("An error occurred in the delay test")};
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p->took).count();
    // Whole milliseconds are cut off, so 0.4 ms would read 0; a successful test reports at least
    // 1.
    co_return DelayReply{200, nlohmann::json{{"delay", std::max<long long>(1, ms)}}.dump()};
}

}  // namespace core
