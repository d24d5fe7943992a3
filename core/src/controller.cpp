/*
 * Serves a small JSON status API over HTTP/1.1 with coroutines on one io_context. A caller binds
 * the port with listen(), then start() launches an accept loop and a one-second sampler, and each
 * accepted socket gets its own serve() coroutine that parses heads, checks the bearer secret and
 * picks an answer by path. The sampler turns the tracker's running totals into per-second rates,
 * which the traffic stream reads back. A stop() call sets a flag the loops check when they next
 * wake and closes the acceptor.
 */
#include "controller.h"

#include <cstring>
#include <ctime>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "delay.h"
#include "http_parse.h"
#include "log.h"

namespace core {

using namespace asio::experimental::awaitable_operators;

namespace {

// Completions through this token return the error code as a value instead of throwing. Writes use
// plain use_awaitable, so a failed write throws and ends up in serve()'s catch.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kIdle = std::chrono::seconds(60);
// Once a request head has begun, all of it must come within this.
constexpr auto kHeadTime = std::chrono::seconds(10);

// Formats in UTC with whole seconds, since to_time_t leaves no fraction to print; a four-digit
// year takes 20 characters plus the terminator, well within the buffer.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    // The two platform calls below take the same arguments in opposite order.
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &tt);
#else
    ::gmtime_r(&tt, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string response(int status, const char* reason, const std::string& body, bool keepAlive) {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    // HTTP requires a 401 to name the scheme the client should use.
    if (status == 401) r += "WWW-Authenticate: Bearer\r\n";
    // HTTP/1.1 connections persist by default, so only closing needs a header; both branches also
    // supply the blank line that ends the head.
    r += keepAlive ? "\r\n" : "Connection: close\r\n\r\n";
    return r + body;
}

// Frames data as one HTTP chunk with its length in hex: 18 bytes give "12", CRLF, the data, CRLF.
// The data must not be empty, because a zero-length chunk marks the end of the stream.
std::string chunk(const std::string& data) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

}  // namespace

// An empty secret turns authentication off. Otherwise the header must be "Bearer ", in any letter
// case, followed by exactly the secret; a missing header arrives as an empty string and is
// refused.
bool Authorized(std::string_view authorization, std::string_view secret) {
    if (secret.empty()) return true;
    constexpr std::string_view kScheme = "Bearer ";
    if (authorization.size() < kScheme.size() || !http::EqualsNoCase(authorization.substr(0, kScheme.size()), kScheme))
        return false;
    std::string_view token = authorization.substr(kScheme.size());
    // Same-length compare over the whole secret so timing tells nothing about a prefix.
    bool lengthOk = token.size() == secret.size();
    // With a wrong length the secret is compared with itself, which keeps the read within bounds;
    // that compare succeeds, so lengthOk must still be part of the result.
    std::string_view probe = lengthOk ? token : secret;
    bool same = CRYPTO_memcmp(probe.data(), secret.data(), secret.size()) == 0;
    return lengthOk && same;
}

std::string ConnectionsJSON(const Tracker& t) {
    nlohmann::ordered_json doc;
    doc["downloadTotal"] = t.downloadTotal;
    doc["uploadTotal"] = t.uploadTotal;
    auto conns = nlohmann::ordered_json::array();
    for (const auto& [id, c] : t.live()) {
        nlohmann::ordered_json j;
        j["id"] = std::to_string(id);
        // The target is reported either as destinationIP or as host, with the other left empty,
        // depending on whether ip() yields a value. Ports and the id are sent as strings, byte
        // counts as numbers.
        auto ip = c->target.ip();
        j["metadata"] = {{"network", "tcp"},
                         {"type", c->inboundType + "/" + c->inboundTag},
                         {"sourceIP", c->sourceIP},
                         {"sourcePort", std::to_string(c->sourcePort)},
                         {"destinationIP", ip ? c->target.host : ""},
                         {"destinationPort", std::to_string(c->target.port)},
                         {"host", ip ? "" : c->target.host}};
        j["upload"] = c->upload;
        j["download"] = c->download;
        j["start"] = rfc3339(c->start);
        j["chains"] = nlohmann::ordered_json::array({c->outboundTag});
        j["rule"] = "final";
        j["rulePayload"] = "";
        conns.push_back(std::move(j));
    }
    doc["connections"] = std::move(conns);
    return doc.dump();
}

Controller::Controller(asio::io_context& io, const ControllerOptions& cfg, Tracker& tracker, OutboundLookup outbounds)
    : io_(io), cfg_(cfg), tracker_(tracker), outbounds_(std::move(outbounds)), acceptor_(io) {}

std::expected<void, std::string> Controller::listen() {
    asio::error_code ec;
    // The host must be a literal address: no name lookup happens here, and this overload throws
    // instead of filling ec.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(cfg_.host), cfg_.port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the previous ones succeeded, so ec still holds the first failure when
    // the message is built.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected("experimental.clash_api.external_controller: listen " + Target{cfg_.host, cfg_.port}.text() +
                               ": " + ec.message());
    return {};
}

// Call after listen() has succeeded. Both detached coroutines use this object's members, so it
// must outlive them.
void Controller::start() {
    CLOG(Info, "clash-api: restful api listening at %s", Target{cfg_.host, cfg_.port}.text().c_str());
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    asio::co_spawn(io_, sampler(), asio::detached);
}

void Controller::stop() {
    stopped_ = true;
    asio::error_code ec;
    acceptor_.close(ec);
}

asio::awaitable<void> Controller::sampler() {
    asio::steady_timer timer(io_);
    auto next = std::chrono::steady_clock::now();
    uint64_t lastUp = tracker_.uploadTotal;
    uint64_t lastDown = tracker_.downloadTotal;
    while (!stopped_) {
        // Advancing a fixed schedule, rather than waiting a second from now, keeps handling delays
        // from adding up as drift.
        next += std::chrono::seconds(1);
        timer.expires_at(next);
        auto [ec] = co_await timer.async_wait(tuple);
        if (ec) co_return;
        // The rate is the growth since the last tick: a total going from 5000 to 7500 gives 2500.
        // The last values must be updated after this subtraction.
        tracker_.upRate = tracker_.uploadTotal - lastUp;
        tracker_.downRate = tracker_.downloadTotal - lastDown;
        lastUp = tracker_.uploadTotal;
        lastDown = tracker_.downloadTotal;
    }
}

asio::awaitable<void> Controller::acceptLoop() {
    for (;;) {
        auto [ec, sock] = co_await acceptor_.async_accept(tuple);
        // Closing the acceptor aborts a pending accept; the is_open() test also catches a stop
        // that came during the pause below.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
        if (ec) {
            // A short pause keeps a lasting error, such as running out of descriptors, from
            // spinning this loop.
            asio::steady_timer t(io_, std::chrono::milliseconds(100));
            co_await t.async_wait(tuple);
            continue;
        }
        if (*clients_ >= kMaxControllerClients) {
            CLOG(Warn, "clash-api: too many connections, refusing one");
            sock.close(ec);
            continue;
        }
        asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
}

asio::awaitable<void> Controller::serve(asio::ip::tcp::socket sock) {
    // Gives the client slot back on every way out, exceptions included. It holds its own reference
    // to the counter, so the counter still exists when the frame is destroyed.
    struct Count {
        std::shared_ptr<int> n;
        ~Count() { --*n; }
    } count{clients_};
    // A plain int changed without a lock, so io_ has to be run by a single thread.
    ++*clients_;
    std::string buf;
    char tmp[4096];
    try {
        for (;;) {
            http::Result<http::Request> r;
            // Idle keep-alive connections are dropped after a while; a head
            // sent a byte at a time does not restart the clock.
            asio::steady_timer deadline(io_, buf.empty() ? kIdle : kHeadTime);
            bool started = !buf.empty();
            while ((r = http::ParseRequestHead(buf)).status == http::Parse::NeedMore) {
                if (!started && !buf.empty()) {
                    started = true;
                    deadline.expires_after(kHeadTime);
                }
                // Whichever finishes first cancels the other. Cancelling the wait leaves the
                // timer's expiry unchanged, so the next pass waits for the same moment.
                auto res = co_await (sock.async_read_some(asio::buffer(tmp), tuple) || deadline.async_wait(tuple));
                if (res.index() == 1) co_return;
                auto [ec, n] = std::get<0>(res);
                if (ec || n == 0) co_return;
                buf.append(tmp, n);
            }
            if (r.status == http::Parse::Error) {
                co_await asio::async_write(sock, asio::buffer(response(400, "Bad Request", R"({"message":"bad request"})", false)),
                                           asio::use_awaitable);
                co_return;
            }
            // Bytes past this head stay in the buffer as the start of a pipelined request, which
            // the next pass then gives the shorter head limit.
            buf.erase(0, r.consumed);
            const http::Request& req = r.value;
            // Requests here carry no body; a declared one is skipped with the connection.
            auto body = http::RequestBody(req);
            bool keepAlive = body && body->kind == http::Body::None;
            if (auto* c = http::Find(req.headers, "connection"); c && http::HasToken(c->value, "close")) keepAlive = false;
            if (req.minorVersion == 0) keepAlive = false;
            auto* auth = http::Find(req.headers, "authorization");
            const std::size_t q = req.target.find('?');
            std::string path = req.target.substr(0, q);
            // This view points into req.target, which lives until the end of the pass and so
            // outlasts the delay() call below.
            std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
            std::string out;
            // Checked before method and path, so a caller without the secret gets 401 even for
            // unknown paths.
            if (!Authorized(auth ? auth->value : "", cfg_.secret)) {
                out = response(401, "Unauthorized", R"({"message":"Unauthorized"})", keepAlive);
            } else if (req.method != "GET") {
                out = response(405, "Method Not Allowed", R"({"message":"method not allowed"})", keepAlive);
            } else if (path == "/traffic") {
                std::string head =
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
                co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
                asio::steady_timer timer(io_);
                auto next = std::chrono::steady_clock::now();
                // The stream takes over the connection and sends one object a second; a client
                // that hangs up makes the write throw, which ends it.
                while (!stopped_) {
                    std::string obj = "{\"up\":" + std::to_string(tracker_.upRate) +
                                      ",\"down\":" + std::to_string(tracker_.downRate) + "}\n";
                    co_await asio::async_write(sock, asio::buffer(chunk(obj)), asio::use_awaitable);
                    next += std::chrono::seconds(1);
                    timer.expires_at(next);
                    co_await timer.async_wait(asio::use_awaitable);
                }
                co_return;
            } else if (path == "/connections") {
                // The prefix is 9 characters and the suffix 6, so a length above 15 leaves at
                // least one for the tag and rules out "/proxies/delay", where the two overlap.
                // "/proxies/a/delay" has 16 and yields "a".
                out = response(200, "OK", ConnectionsJSON(tracker_), keepAlive);
            } else if (path.starts_with("/proxies/") && path.ends_with("/delay") && path.size() > 15) {
                out = co_await delay(std::string_view(path).substr(9, path.size() - 15), query, keepAlive);
            } else if (path == "/version") {
                out = response(200, "OK", nlohmann::json{{"version", kVersion}}.dump(), keepAlive);
            } else {
                out = response(404, "Not Found", R"({"message":"not found"})", keepAlive);
            }
            co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
            if (!keepAlive) co_return;
        }
    } catch (const std::exception& e) {
        CLOG(Debug, "clash-api: connection closed: %s", e.what());
    }
}

asio::awaitable<std::string> Controller::delay(std::string_view rawTag, std::string_view query, bool keepAlive) {
    auto tag = PercentDecode(rawTag);
    // A tag that fails to decode, an unset lookup and an unknown tag all end in the same 404.
    OutboundHandler* out = tag && outbounds_ ? outbounds_(*tag) : nullptr;
    if (!out) co_return response(404, "Not Found", R"({"message":"Resource not found"})", keepAlive);
    auto url = QueryValue(query, "url");
    auto timeout = QueryValue(query, "timeout");
    int ms = 0;
    // Digits only, six at most, and then 1 to 60000 ms: "5000" builds up as 5, 50, 500, 5000,
    // while "0" or "5s" gets a 400.
    bool timeoutOk = timeout && !timeout->empty() && timeout->size() <= 6;
    for (char c : timeout ? *timeout : std::string()) {
        if (c < '0' || c > '9') timeoutOk = false;
        else ms = ms * 10 + (c - '0');
    }
    if (!url || !timeoutOk || ms < 1 || ms > 60000)
        co_return response(400, "Bad Request", R"({"message":"Body invalid"})", keepAlive);
    auto probe = ParseProbeURL(*url);
    if (!probe) co_return response(400, "Bad Request", nlohmann::json{{"message", probe.error()}}.dump(), keepAlive);
    DelayReply r = co_await MeasureDelay(io_, *out, *probe, std::chrono::milliseconds(ms));
    // Statuses other than 200 and 504 share the last reason text, but the number sent is still
    // r.status.
    const char* reason = r.status == 200 ? "OK" : r.status == 504 ? "Gateway Timeout" : "Service Unavailable";
    co_return response(r.status, reason, r.body, keepAlive);
}

}  // namespace core
