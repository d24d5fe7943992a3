#include "server.h"
#include "splice.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "controller.h"
#include "http_parse.h"
#include "log.h"
#include "socks_parse.h"
#include "tun/process.h"

namespace core {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadBuffer = http::kMaxHead;
constexpr std::size_t kBulkBuffer = 4 * kRelayBuffer;

const char* kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

Bytes textBytes(const char* s) { return {reinterpret_cast<uint8_t*>(const_cast<char*>(s)), std::strlen(s)}; }

std::string errorText(const std::exception& e) {
    if (auto* se = dynamic_cast<const asio::system_error*>(&e)) return se->code().message() + (std::strlen(se->what()) ? std::string(" (") + se->what() + ")" : "");
    return e.what();
}

}  // namespace

// One accepted connection: handshake, dial, relay; closed on every path.
class Session {
public:
    Session(Server& srv, asio::ip::tcp::socket sock, const Inbound& in)
        : srv_(srv), in_(in), client_(std::move(sock)) {
        info_.id = srv.tracker_.nextId();
        tracked_.emplace(srv.tracker_, info_);
        info_.inboundType = in.type;
        info_.inboundTag = in.tag;
        asio::error_code ec;
        auto ep = client_.socket().remote_endpoint(ec);
        if (!ec) {
            info_.sourceIP = ep.address().to_string();
            info_.sourcePort = ep.port();
        }
        client_.socket().set_option(asio::ip::tcp::no_delay(true), ec);
        limit_ = srv.timeouts.handshake;
        touch();
    }

    asio::awaitable<void> run() {
        co_await (handle() || watchdog());
        closeAll();
    }

private:
    std::string prefix() const {
        return "[" + std::to_string(info_.id) + "] inbound/" + in_.type + "[" + in_.tag + "]";
    }

    void touch() { last_ = Clock::now(); }

    void closeAll() {
        client_.close();
        if (remote_) remote_->close();
    }

    // A shorter limit wakes the watchdog so that it takes the new deadline.
    void setLimit(Clock::duration limit) {
        bool sooner = limit < limit_;
        limit_ = limit;
        if (sooner && watchdogTimer_) {
            rearm_ = true;
            watchdogTimer_->cancel();
        }
    }
    void shortenLimit(Clock::duration limit) { setLimit(std::min<Clock::duration>(limit_, limit)); }

    asio::awaitable<void> watchdog() {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        watchdogTimer_ = &timer;
        for (;;) {
            auto deadline = last_ + limit_;
            if (Clock::now() >= deadline) {
                CLOG(Debug, "%s: connection timed out", prefix().c_str());
                watchdogTimer_ = nullptr;
                closeAll();
                co_return;
            }
            timer.expires_at(deadline);
            auto [ec] = co_await timer.async_wait(tuple);
            bool rearm = std::exchange(rearm_, false);
            auto cs = co_await asio::this_coro::cancellation_state;
            if (ec && (!rearm || cs.cancelled() != asio::cancellation_type::none)) break;
        }
        watchdogTimer_ = nullptr;
    }

    asio::awaitable<void> handle() {
        try {
            if (in_.type == "socks") co_await handleSocks();
            else co_await handleHttp();
        } catch (const std::exception& e) {
            CLOG(Debug, "%s: connection closed: %s", prefix().c_str(), errorText(e).c_str());
        }
    }

    // Reads more of a handshake into head_; false at end of stream.
    asio::awaitable<bool> readMore() {
        if (headLen_ == head_.size()) throw asio::system_error(asio::error::message_size, "handshake too long");
        std::size_t n = co_await client_.read({head_.data() + headLen_, head_.size() - headLen_});
        headLen_ += n;
        co_return n > 0;
    }

    void consume(std::size_t n) {
        std::memmove(head_.data(), head_.data() + n, headLen_ - n);
        headLen_ -= n;
    }

    // Copies first: callers pass temporaries, which g++ 12 does not keep
    // alive across the co_await.
    asio::awaitable<void> send(ConstBytes data) {
        scratch_.assign(data.begin(), data.end());
        co_await client_.write({scratch_.data(), scratch_.size()});
    }

    // Routes and dials; logs the failure and returns false when it cannot.
    asio::awaitable<bool> connect(const Target& target, bool& rejected) {
        info_.target = target;
        RouteDecision d = srv_.router_.decide(in_.tag, target);
        auto& out = *srv_.outbounds_[d.outbound];
        info_.outboundTag = out.tag();
        rejected = d.reject || out.type() == "block";
        if (rejected) {
            CLOG(Info, "%s: connection to %s rejected by %s", prefix().c_str(), target.text().c_str(),
                 d.reject ? d.rule.c_str() : out.name().c_str());
            co_return false;
        }
        CLOG(Info, "%s: connection from %s:%u to %s via %s", prefix().c_str(), info_.sourceIP.c_str(),
             info_.sourcePort, target.text().c_str(), out.name().c_str());
        try {
            remote_ = co_await out.dial(target);
        } catch (const std::exception& e) {
            CLOG(Error, "%s: %s: dial %s: %s", prefix().c_str(), out.name().c_str(), target.text().c_str(),
                 errorText(e).c_str());
            co_return false;
        }
        touch();
        co_return true;
    }

    asio::awaitable<void> handleSocks() {
        if (!co_await readMore()) co_return;
        Target target;
        if (head_[0] == 5) {
            socks::GreetingResult g;
            while ((g = socks::ParseGreeting({head_.data(), headLen_})).status == socks::Parse::NeedMore) {
                if (!co_await readMore()) co_return;
            }
            if (g.status == socks::Parse::Error) {
                CLOG(Warn, "%s: bad SOCKS5 greeting: %s", prefix().c_str(), g.error.c_str());
                co_return;
            }
            auto reply = socks::GreetingReply(g.noAuthOffered);
            co_await send(reply);
            if (!g.noAuthOffered) {
                CLOG(Warn, "%s: SOCKS5 client offers no usable authentication method", prefix().c_str());
                co_return;
            }
            consume(g.consumed);
            socks::RequestResult r;
            while ((r = socks::ParseRequest5({head_.data(), headLen_})).status == socks::Parse::NeedMore) {
                if (!co_await readMore()) co_return;
            }
            if (r.status == socks::Parse::Error || r.refuseCode) {
                if (r.refuseCode) co_await send(socks::Reply5(r.refuseCode));
                CLOG(Warn, "%s: SOCKS5 request refused: %s", prefix().c_str(),
                     r.error.empty() ? (r.command == socks::kCmdUdpAssociate ? "UDP ASSOCIATE is not supported"
                                                                             : "unsupported command")
                                     : r.error.c_str());
                co_return;
            }
            consume(r.consumed);
            bool rejected = false;
            if (!co_await connect(r.target, rejected)) {
                co_await send(socks::Reply5(rejected ? socks::kRepNotAllowed : socks::kRepHostUnreachable));
                co_return;
            }
            co_await send(socks::Reply5(socks::kRepSucceeded));
        } else if (head_[0] == 4) {
            socks::RequestResult r;
            while ((r = socks::ParseRequest4({head_.data(), headLen_})).status == socks::Parse::NeedMore) {
                if (!co_await readMore()) co_return;
            }
            if (r.status == socks::Parse::Error || r.refuseCode) {
                if (r.refuseCode) co_await send(socks::Reply4(false));
                CLOG(Warn, "%s: SOCKS4 request refused: %s", prefix().c_str(),
                     r.error.empty() ? "unsupported command" : r.error.c_str());
                co_return;
            }
            consume(r.consumed);
            bool rejected = false;
            if (!co_await connect(r.target, rejected)) {
                co_await send(socks::Reply4(false));
                co_return;
            }
            co_await send(socks::Reply4(true));
        } else {
            CLOG(Warn, "%s: not a SOCKS request (first byte 0x%02x)", prefix().c_str(), head_[0]);
            co_return;
        }
        co_await relay();
    }

    // Parses the next request head from head_, reading as needed. A malformed
    // head sets badRequest_; its 400 is the caller's to send, once no other
    // writer has the client socket.
    asio::awaitable<std::optional<http::Request>> readRequest() {
        for (;;) {
            if (headLen_ > 0) {
                auto r = http::ParseRequestHead({reinterpret_cast<const char*>(head_.data()), headLen_});
                if (r.status == http::Parse::Ok) {
                    consume(r.consumed);
                    co_return std::move(r.value);
                }
                if (r.status == http::Parse::Error) {
                    CLOG(Warn, "%s: bad HTTP request: %s", prefix().c_str(), r.error.c_str());
                    badRequest_ = true;
                    co_return std::nullopt;
                }
            }
            if (!co_await readMore()) {
                clientDone_ = true;
                co_return std::nullopt;
            }
        }
    }

    asio::awaitable<void> handleHttp() {
        auto req = co_await readRequest();
        if (!req) {
            if (badRequest_) co_await send(textBytes(kBadRequest));
            co_return;
        }
        for (;;) {
            auto pt = http::ProxyTargetOf(*req);
            if (!pt) {
                CLOG(Warn, "%s: bad HTTP proxy request: %s", prefix().c_str(), pt.error.c_str());
                co_await send(textBytes(kBadRequest));
                co_return;
            }
            // Ambiguous framing (smuggling shapes) is refused before anything is dialled.
            if (auto body = http::RequestBody(*req); !body) {
                CLOG(Warn, "%s: bad HTTP request: %s", prefix().c_str(), body.error.c_str());
                co_await send(textBytes(kBadRequest));
                co_return;
            }
            bool rejected = false;
            if (!co_await connect(pt->target, rejected)) {
                co_await send(textBytes(rejected ? kForbidden : kBadGateway));
                co_return;
            }
            if (http::EqualsNoCase(req->method, "CONNECT")) {
                co_await send(textBytes(kEstablished));
                co_await relay();
                co_return;
            }
            // Plain requests: keep forwarding while the client asks the same
            // host; a request for another host gets a fresh upstream.
            setLimit(srv_.timeouts.idle);
            std::optional<http::Request> next;
            framer_ = {};
            co_await (forwardRequests(*req, *pt, next) && pumpDown(next, true));
            if (badRequest_) {
                // The answers before it are through; the client may still listen.
                if (client_.socket().is_open()) co_await send(textBytes(kBadRequest));
                co_return;
            }
            if (!next || !client_.socket().is_open()) co_return;
            remote_->close();
            remote_.reset();
            switching_ = false;
            req = std::move(next);
        }
    }

    // Client to upstream for forwarded requests. Leaves the first request for
    // another host in `next` and ends.
    asio::awaitable<void> forwardRequests(http::Request req, http::ProxyTarget pt, std::optional<http::Request>& next) {
        try {
            for (;;) {
                auto body = http::RequestBody(req);
                if (!body) {
                    CLOG(Warn, "%s: bad HTTP request: %s", prefix().c_str(), body.error.c_str());
                    break;
                }
                std::string fwd = http::ForwardHead(req, pt);
                framer_.expect(http::EqualsNoCase(req.method, "HEAD"));
                srv_.tracker_.addUp(info_, fwd.size());
                co_await remote_->write({reinterpret_cast<uint8_t*>(fwd.data()), fwd.size()});
                touch();
                if (body->kind == http::Body::Chunked) {
                    // Passed on as it comes; the scanner only finds its end.
                    http::ChunkedScanner scan;
                    while (!scan.done()) {
                        if (headLen_ == 0 && !co_await readMore()) throw asio::system_error(asio::error::eof);
                        auto& buf = upBuffer();
                        std::size_t n = scan.feed({reinterpret_cast<const char*>(head_.data()), headLen_});
                        if (scan.failed()) {
                            CLOG(Warn, "%s: bad chunked request body", prefix().c_str());
                            throw asio::system_error(asio::error::invalid_argument, "chunked body");
                        }
                        std::memcpy(buf.get(), head_.data(), n);
                        consume(n);
                        co_await remote_->write({buf.get(), n});
                        srv_.tracker_.addUp(info_, n);
                        touch();
                    }
                }
                uint64_t left = body->kind == http::Body::Length ? body->length : 0;
                while (left > 0) {
                    if (headLen_ == 0 && !co_await readMore()) throw asio::system_error(asio::error::eof);
                    auto& buf = upBuffer();
                    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, headLen_));
                    std::memcpy(buf.get(), head_.data(), n);
                    consume(n);
                    co_await remote_->write({buf.get(), n});
                    srv_.tracker_.addUp(info_, n);
                    left -= n;
                    touch();
                }
                auto r = co_await readRequest();
                if (!r && clientDone_ && headLen_ == 0) {
                    // A client that half-closes still gets its answer.
                    shortenLimit(srv_.timeouts.halfClosed);
                    co_await remote_->shutdownWrite();
                    co_return;
                }
                if (!r && badRequest_) {
                    // The answers owed so far still come; the 400 follows if
                    // the server ends the stream (a half-close here could
                    // make it drop the answer), else the quiet connection ends.
                    shortenLimit(srv_.timeouts.halfClosed);
                    co_return;
                }
                if (!r) break;
                if (auto b = http::RequestBody(*r); !b) {
                    // Like a malformed head: the answers owed come first, then the 400.
                    CLOG(Warn, "%s: bad HTTP request: %s", prefix().c_str(), b.error.c_str());
                    badRequest_ = true;
                    shortenLimit(srv_.timeouts.halfClosed);
                    co_return;
                }
                auto npt = http::ProxyTargetOf(*r);
                if (!npt || !(npt->target.host == pt.target.host && npt->target.port == pt.target.port) ||
                    http::EqualsNoCase(r->method, "CONNECT")) {
                    next = std::move(r);
                    if (framer_.idle()) {
                        switching_ = true;
                        remote_->close();
                        co_return;
                    }
                    // Answers still owed by this upstream go first (pumpDown
                    // ends after the last); it is told no more requests come.
                    shortenLimit(srv_.timeouts.halfClosed);
                    co_await remote_->shutdownWrite();
                    co_return;
                }
                req = std::move(*r);
                pt = std::move(*npt);
            }
        } catch (const std::exception& e) {
            CLOG(Debug, "%s: upload ended: %s", prefix().c_str(), errorText(e).c_str());
        }
        closeAll();
    }

    // framed: forwarded requests, whose answers are followed so that the next
    // host is only served once they are through (so no kernel splice).
    asio::awaitable<void> pumpDown(std::optional<http::Request>& next, bool framed) {
        auto& buf = downBuffer();
        try {
            bool bulk = false;
            for (;;) {
                // A full buffer means a bulk transfer: let the kernel move the rest.
                if (bulk && !framed && remote_->rawReadSocket()) {
                    bulk = false;
                    bool ended = co_await SpliceRelay(*remote_->rawReadSocket(), client_.socket(), [this](std::size_t n) {
                        srv_.tracker_.addDown(info_, n);
                        touch();
                    });
                    if (ended) break;
                }
                Bytes got = co_await remote_->readView({buf.get(), downSize_});
                std::size_t n = got.size();
                if (n == kRelayBuffer && !spliceTried_[1]) bulk = spliceTried_[1] = true;
                if (n == 0) break;
                if (framed) framer_.feed({reinterpret_cast<const char*>(got.data()), n});
                co_await client_.write(got);
                srv_.tracker_.addDown(info_, n);
                touch();
                // A bulk download the kernel cannot move (the bytes are decrypted
                // here): fewer, larger reads and writes.
                if (n == downSize_ && downSize_ < kBulkBuffer && !remote_->rawReadSocket()) {
                    buf.reset(new uint8_t[kBulkBuffer]);
                    downSize_ = kBulkBuffer;
                }
                if (next && framer_.idle()) co_return;  // the owed answers are through
            }
        } catch (const std::exception& e) {
            if (switching_) co_return;
            CLOG(Debug, "%s: download ended: %s", prefix().c_str(), errorText(e).c_str());
            closeAll();
            co_return;
        }
        // An answer cut short or missing: nothing may follow in its place.
        if (next && !framer_.completeAtEnd()) {
            CLOG(Debug, "%s: upstream ended before its answers", prefix().c_str());
            closeAll();
            co_return;
        }
        // A 400 or the next host still to serve keeps the client open.
        if (switching_ || next || badRequest_) co_return;
        closeAll();
    }

    asio::awaitable<void> pumpUp() {
        // Handshake bytes the client sent ahead of our reply go first.
        auto& buf = upBuffer();
        if (headLen_ > 0) {
            std::memcpy(buf.get(), head_.data(), headLen_);
            std::size_t n = headLen_;
            headLen_ = 0;
            co_await remote_->write({buf.get(), n});
            srv_.tracker_.addUp(info_, n);
        }
        bool bulk = false;
        for (;;) {
            std::size_t n = 0;
            if (bulk && remote_->rawWriteSocket()) {
                bulk = false;
                bool ended = co_await SpliceRelay(client_.socket(), *remote_->rawWriteSocket(), [this](std::size_t m) {
                    srv_.tracker_.addUp(info_, m);
                    touch();
                });
                if (!ended) n = co_await client_.read({buf.get(), kRelayBuffer});
            } else {
                n = co_await client_.read({buf.get(), kRelayBuffer});
                if (n == kRelayBuffer && !spliceTried_[0]) bulk = spliceTried_[0] = true;
            }
            if (n == 0) {
                shortenLimit(srv_.timeouts.halfClosed);
                co_await remote_->shutdownWrite();
                co_return;
            }
            co_await remote_->write({buf.get(), n});
            srv_.tracker_.addUp(info_, n);
            touch();
        }
    }

    asio::awaitable<void> relay() {
        setLimit(srv_.timeouts.idle);
        touch();
        co_await (upDirection() && downDirection());
    }

    asio::awaitable<void> upDirection() {
        try {
            co_await pumpUp();
        } catch (const std::exception& e) {
            CLOG(Debug, "%s: upload ended: %s", prefix().c_str(), errorText(e).c_str());
            closeAll();
        }
    }

    asio::awaitable<void> downDirection() {
        std::optional<http::Request> none;
        co_await pumpDown(none, false);
    }

    std::unique_ptr<uint8_t[]>& upBuffer() {
        if (!up_) up_.reset(new uint8_t[kRelayBuffer]);
        return up_;
    }
    std::unique_ptr<uint8_t[]>& downBuffer() {
        if (!down_) down_.reset(new uint8_t[kRelayBuffer]);
        return down_;
    }

    Server& srv_;
    const Inbound& in_;
    ConnInfo info_;
    TcpStream client_;
    std::optional<Tracked> tracked_;
    std::unique_ptr<Stream> remote_;
    bool spliceTried_[2] = {false, false};  // up, down: the kernel path is tried once per direction
    std::array<uint8_t, kHeadBuffer> head_;
    std::size_t headLen_ = 0;
    std::vector<uint8_t> scratch_;  // what send() is writing
    std::unique_ptr<uint8_t[]> up_;
    std::unique_ptr<uint8_t[]> down_;
    std::size_t downSize_ = kRelayBuffer;
    Clock::time_point last_;
    Clock::duration limit_;
    bool switching_ = false;         // the upstream was closed for another host
    http::ResponseFramer framer_;    // answers owed on a forwarded connection
    asio::steady_timer* watchdogTimer_ = nullptr;  // while the watchdog waits
    bool rearm_ = false;                           // its wait was cut short by setLimit
    bool clientDone_ = false;  // the client sent its end of stream
    bool badRequest_ = false;  // a malformed request head is owed a 400
};

Server::Server(asio::io_context& io, const Config& cfg, Tracker& tracker)
    : io_(io), cfg_(cfg), router_(cfg.outbounds, cfg.route), tracker_(tracker) {
    for (const auto& o : cfg_.outbounds) outbounds_.push_back(NewOutbound(o));
}

Server::~Server() {
    tun_.reset();
    if (dialResolverSet_) tun::SetDialResolver({});
}

std::expected<void, std::string> Server::listen() {
    for (std::size_t i = 0; i < cfg_.inbounds.size(); ++i) {
        const Inbound& in = cfg_.inbounds[i];
        auto l = std::make_unique<Listener>(Listener{in, asio::ip::tcp::acceptor(io_)});
        asio::error_code ec;
        asio::ip::tcp::endpoint ep(asio::ip::make_address(in.listen), in.listenPort);
        l->acceptor.open(ep.protocol(), ec);
        if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) l->acceptor.bind(ep, ec);
        if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return std::unexpected("inbounds[" + std::to_string(i) + "].listen_port: listen " + Target{in.listen, in.listenPort}.text() +
                                   ": " + ec.message());
        }
        listeners_.push_back(std::move(l));
    }
    if (cfg_.controller) {
        controller_ = std::make_unique<Controller>(io_, *cfg_.controller, tracker_, [this](const std::string& tag) {
            for (auto& o : outbounds_) {
                if (o->tag() == tag) return o.get();
            }
            return static_cast<OutboundHandler*>(nullptr);
        });
        if (auto r = controller_->listen(); !r) return r;
    }
    if (cfg_.dns) {
        dns_ = std::make_unique<tun::DnsClient>(*cfg_.dns, [this](const std::string& tag) -> OutboundHandler* {
            for (auto& o : outbounds_) {
                if (o->tag() == tag) return o.get();
            }
            return nullptr;
        });
        if (cfg_.route && !cfg_.route->defaultDomainResolver.empty()) {
            // Server names of the outbounds (and direct targets) resolve through the document's DNS.
            tun::SetDialResolver([this, tag = cfg_.route->defaultDomainResolver](const std::string& host) {
                return dns_->lookup(host, tag);
            });
            dialResolverSet_ = true;
        }
    }
    if (!dialResolverSet_) {
        // The system's resolver, on worker threads and with a cache.
        resolver_ = std::make_unique<HostResolver>(io_.get_executor());
        tun::SetDialResolver([this](const std::string& host) { return resolver_->resolve(host); });
        dialResolverSet_ = true;
    }
    if (!cfg_.tun.empty()) {
        tun::Services services{cfg_.outbounds, outbounds_, cfg_.route, tracker_, dns_.get(),
                               [](OutboundHandler& o, const Target& t) { return o.dialPacket(t); }};
        tun_ = std::make_unique<tun::TunService>(io_, cfg_.tun.front(), services);
        if (auto r = tun_->start(); !r) return std::unexpected(cfg_.tunPath + ": " + r.error());
    }
    return {};
}

void Server::start() {
    for (auto& l : listeners_) {
        CLOG(Info, "inbound/%s[%s]: tcp server started at %s", l->cfg.type.c_str(), l->cfg.tag.c_str(),
             Target{l->cfg.listen, l->cfg.listenPort}.text().c_str());
        asio::co_spawn(io_, acceptLoop(*l), asio::detached);
    }
    if (controller_) controller_->start();
    CLOG(Info, "sing-box started (tunvora-core %s)", kVersion);
}

void Server::stop() {
    asio::error_code ec;
    for (auto& l : listeners_) l->acceptor.close(ec);
    if (controller_) controller_->stop();
    if (tun_) tun_->stop();
}

namespace {

#ifdef __linux__
// Who may use a loopback listener: the user we run as and, when started
// through pkexec for the TUN modes, the user who asked. Root may anyway.
bool allowedUser(uint32_t uid) {
    static const std::vector<uint32_t> allowed = [] {
        std::vector<uint32_t> v{0, static_cast<uint32_t>(::geteuid()), static_cast<uint32_t>(::getuid())};
        if (const char* p = std::getenv("PKEXEC_UID"); p && *p) {
            char* end = nullptr;
            unsigned long u = std::strtoul(p, &end, 10);
            if (end && !*end && u <= UINT32_MAX) v.push_back(static_cast<uint32_t>(u));
        }
        return v;
    }();
    return std::find(allowed.begin(), allowed.end(), uid) != allowed.end();
}

// Another local user's program on a loopback listener: the listeners speak
// for the user who connected, never for whoever else shares the machine.
// One sock_diag round trip; an owner the kernel cannot tell is let through.
bool otherUsersConnection(const asio::ip::tcp::socket& sock) {
    asio::error_code ec;
    auto local = sock.local_endpoint(ec);
    if (ec || !local.address().is_loopback()) return false;
    auto peer = sock.remote_endpoint(ec);
    if (ec) return false;
    auto uid = tun::FindTcpPeerUid(peer.address(), peer.port(), local.address(), local.port());
    return uid && !allowedUser(*uid);
}
#else
// Windows tells no socket's owner this cheaply: the listeners are the machine's.
bool otherUsersConnection(const asio::ip::tcp::socket&) { return false; }
#endif

}  // namespace

asio::awaitable<void> Server::acceptLoop(Listener& l) {
    for (;;) {
        auto [ec, sock] = co_await l.acceptor.async_accept(tuple);
        if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) co_return;
        if (ec) {
            CLOG(Error, "inbound/%s[%s]: accept: %s", l.cfg.type.c_str(), l.cfg.tag.c_str(), ec.message().c_str());
            // Out of descriptors and the like: give others a moment to close.
            asio::steady_timer t(io_, std::chrono::milliseconds(100));
            co_await t.async_wait(tuple);
            continue;
        }
        if (otherUsersConnection(sock)) {
            CLOG(Warn, "inbound/%s[%s]: refused a connection of another local user", l.cfg.type.c_str(),
                 l.cfg.tag.c_str());
            continue;  // closed as it goes
        }
        asio::co_spawn(io_, serve(std::move(sock), l.cfg), asio::detached);
    }
}

asio::awaitable<void> Server::serve(asio::ip::tcp::socket sock, const Inbound& in) {
    auto s = std::make_unique<Session>(*this, std::move(sock), in);
    co_await s->run();
}

}  // namespace core
