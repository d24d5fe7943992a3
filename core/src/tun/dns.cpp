/*
 * Reads and writes DNS messages by hand and asks the configured servers for answers. A lookup
 * builds one query per address family and hands it to exchange, which picks the server, answers
 * from the cache or goes out over UDP or TCP, then caches the answer as long as its TTL permits. A
 * server given by name is resolved first, which can lead back into lookup through another server.
 * The maps of answers, server addresses and parked connections are shared by these coroutines
 * without a lock, so one client's calls must not run on several threads at once.
 */
#include "dns.h"

#include <atomic>
#include <algorithm>
#include <random>
#include <stdexcept>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.h"
#include "tun/packet.h"
#include "tun/protect.h"

namespace core::tun {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);
// Errors come back as values in a tuple instead of exceptions, so a race between two such
// operations ends with whichever finishes first, even if it failed.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Returns the offset just past the name, or npos when it is cut short or malformed. A compression
// pointer takes two bytes and ends the name, so it is stepped over and not followed. The result
// may equal n, so callers check the room for what comes next.
std::size_t skipName(const uint8_t* m, std::size_t n, std::size_t off) {
    // A name of 255 bytes holds at most 127 labels and the root, so 128 rounds are enough.
    for (int guard = 0; guard < 128 && off < n; ++guard) {
        uint8_t len = m[off];
        if ((len & 0xc0) == 0xc0) return off + 2 <= n ? off + 2 : npos;
        if (len & 0xc0) return npos;
        if (len == 0) return off + 1;
        off += 1 + len;
    }
    return npos;
}

// Calls f(type, ttl, rdata, rdlen) for each answer record; false when malformed.
template <class F>
bool eachAnswer(const uint8_t* m, std::size_t n, F f) {
    if (n < 12) return false;
    std::size_t qd = load16(m + 4);
    std::size_t an = load16(m + 6);
    std::size_t off = 12;
    for (std::size_t i = 0; i < qd; ++i) {
        off = skipName(m, n, off);
        if (off == npos || off + 4 > n) return false;
        off += 4;
    }
    // After its name a record has ten fixed bytes: type at 0, class at 2, TTL at 4 and data length
    // at 8. Records ahead of a malformed one have already reached f, so a caller that wants all or
    // nothing must check the result.
    for (std::size_t i = 0; i < an; ++i) {
        off = skipName(m, n, off);
        if (off == npos || off + 10 > n) return false;
        uint16_t type = load16(m + off);
        uint32_t ttl = static_cast<uint32_t>(m[off + 4]) << 24 | m[off + 5] << 16 | m[off + 6] << 8 | m[off + 7];
        std::size_t rdlen = load16(m + off + 8);
        off += 10;
        if (off + rdlen > n) return false;
        f(type, ttl, m + off, rdlen);
        off += rdlen;
    }
    return true;
}

uint16_t randomId() {
    static std::mt19937 rng{std::random_device{}()};
    return static_cast<uint16_t>(rng());
}

// Being noreturn, it can end a coroutine or a branch that has no value to give; the exception
// surfaces where the caller awaits.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

// Reads the first question only. The name is lowercased so that cache keys ignore case, and end is
// the offset just past the class: for a.bc the name takes bytes 12 to 17, the type and class 18 to
// 21, and end is 22.
std::optional<Question> ParseQuestion(const uint8_t* m, std::size_t n) {
    if (n < 12 || load16(m + 4) == 0) return std::nullopt;
    Question q;
    std::size_t off = 12;
    for (;;) {
        if (off >= n) return std::nullopt;
        uint8_t len = m[off];
        if (len & 0xc0) return std::nullopt;  // no pointers in a question
        ++off;
        if (len == 0) break;
        if (off + len > n || q.name.size() + len > 253) return std::nullopt;
        if (!q.name.empty()) q.name.push_back('.');
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(m[off + i]);
            q.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
        }
        off += len;
    }
    if (off + 4 > n) return std::nullopt;
    q.type = load16(m + off);
    q.cls = load16(m + off + 2);
    q.end = off + 4;
    return q;
}

// Gives nothing both for a message without answers and for a malformed one, even if some TTLs were
// read before the bad record.
std::optional<uint32_t> MinTTL(const uint8_t* m, std::size_t n) {
    std::optional<uint32_t> min;
    bool ok = eachAnswer(m, n, [&](uint16_t, uint32_t ttl, const uint8_t*, std::size_t) {
        if (!min || ttl < *min) min = ttl;
    });
    return ok ? min : std::nullopt;
}

// Tells how long the absence of an answer may be kept, from the SOA in the authority section. The
// smaller of the record's TTL and its MINIMUM counts: 3600 and 300 give 300. A message with
// answers or without an SOA gives nothing.
std::optional<uint32_t> NegativeTTL(const uint8_t* m, std::size_t n) {
    if (n < 12 || load16(m + 6) != 0) return std::nullopt;
    std::size_t qd = load16(m + 4);
    std::size_t ns = load16(m + 8);
    std::size_t off = 12;
    for (std::size_t i = 0; i < qd; ++i) {
        off = skipName(m, n, off);
        if (off == npos || off + 4 > n) return std::nullopt;
        off += 4;
    }
    for (std::size_t i = 0; i < ns; ++i) {
        off = skipName(m, n, off);
        if (off == npos || off + 10 > n) return std::nullopt;
        uint16_t type = load16(m + off);
        uint32_t ttl = static_cast<uint32_t>(m[off + 4]) << 24 | m[off + 5] << 16 | m[off + 6] << 8 | m[off + 7];
        std::size_t rdlen = load16(m + off + 8);
        off += 10;
        if (off + rdlen > n) return std::nullopt;
        // An SOA ends in five 32-bit numbers, so one shorter than 20 bytes cannot hold them.
        if (type == 6 && rdlen >= 20) {  // SOA: MINIMUM is its last field
            const uint8_t* mp = m + off + rdlen - 4;
            uint32_t minimum = static_cast<uint32_t>(mp[0]) << 24 | mp[1] << 16 | mp[2] << 8 | mp[3];
            return std::min(ttl, minimum);
        }
        off += rdlen;
    }
    return std::nullopt;
}

// Other record types, such as a CNAME ahead of the address, are passed over. The parse result is
// ignored, so addresses read before a malformed record are still returned.
std::vector<asio::ip::address> AnswerAddresses(const uint8_t* m, std::size_t n) {
    std::vector<asio::ip::address> out;
    eachAnswer(m, n, [&](uint16_t type, uint32_t, const uint8_t* rd, std::size_t len) {
        if (type == kTypeA && len == 4) {
            out.push_back(asio::ip::address_v4({rd[0], rd[1], rd[2], rd[3]}));
        } else if (type == kTypeAAAA && len == 16) {
            asio::ip::address_v6::bytes_type b;
            std::copy(rd, rd + 16, b.begin());
            out.push_back(asio::ip::address_v6(b));
        }
    });
    return out;
}

// Each label is written as a length byte and its text, so a.bc becomes 1, a, 2, b, c, 0. A
// trailing dot adds no label. The last four bytes are the type and class 1 (internet).
std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type) {
    std::vector<uint8_t> q(12, 0);
    store16(q.data(), id);
    store16(q.data() + 2, 0x0100);  // recursion desired
    store16(q.data() + 4, 1);
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        std::size_t len = std::min<std::size_t>(dot - start, 63);
        q.push_back(static_cast<uint8_t>(len));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(start + len));
        start = dot + 1;
    }
    q.push_back(0);
    q.push_back(static_cast<uint8_t>(type >> 8));
    q.push_back(static_cast<uint8_t>(type));
    q.push_back(0);
    q.push_back(1);
    return q;
}

// Turns the query into its own error reply, cut off after the question, which is why the other
// three counts are zeroed. If the question cannot be parsed only the header goes back; a query
// shorter than a header gives an empty result.
std::vector<uint8_t> ServerFailure(const uint8_t* query, std::size_t n) {
    if (n < 12) return {};
    auto q = ParseQuestion(query, n);
    std::vector<uint8_t> out(query, query + (q ? q->end : 12));
    // The mask clears AA and TC: a plain query's 0x01 becomes 0x81.
    out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x79));  // QR, opcode and RD kept
    out[3] = 0x80 | 2;                                        // RA, SERVFAIL
    store16(out.data() + 4, q ? 1 : 0);
    store16(out.data() + 6, 0);
    store16(out.data() + 8, 0);
    store16(out.data() + 10, 0);
    return out;
}

DnsClient::DnsClient(const DnsOptions& opts, OutboundLookup outbounds) : opts_(opts), outbounds_(std::move(outbounds)) {}

// An empty tag means the final server, and if that is empty too, the first in the list. The
// pointer leads into opts_, so it stays good across the awaits in exchange.
const DnsServer* DnsClient::server(const std::string& tag) const {
    const std::string& want = tag.empty() ? opts_.final : tag;
    for (const auto& s : opts_.servers) {
        if (want.empty() || s.tag == want) return &s;
    }
    return nullptr;
}

asio::awaitable<std::vector<uint8_t>> DnsClient::exchange(std::vector<uint8_t> query) {
    co_return co_await exchange(std::move(query), std::string());
}

asio::awaitable<std::vector<uint8_t>> DnsClient::exchange(std::vector<uint8_t> query, const std::string& tag) {
    const DnsServer* s = server(tag);
    if (!s) fail("dns: no server " + (tag.empty() ? opts_.final : tag));
    auto q = ParseQuestion(query.data(), query.size());
    if (!q) fail("dns: malformed query");
    // For example dns1|example.com|1|1. The server's tag is part of it because servers may answer
    // the same name differently.
    std::string key = s->tag + "|" + q->name + "|" + std::to_string(q->type) + "|" + std::to_string(q->cls);
    auto now = std::chrono::steady_clock::now();
    if (auto it = cache_.find(key); it != cache_.end()) {
        if (it->second.expires > now) {
            std::vector<uint8_t> answer = it->second.answer;
            // The cached answer carries the ID of the query that fetched it; the asker expects its
            // own.
            answer[0] = query[0];
            answer[1] = query[1];
            co_return answer;
        }
        cache_.erase(it);
    }
    std::vector<uint8_t> answer;
    if (s->type == "udp") answer = co_await overUdp(co_await serverAddress(*s), s->port, query);
    else answer = co_await overTcp(*s, query);
    // overTcp does not compare IDs itself, so this is its check. The length test also covers the
    // header reads below.
    if (answer.size() < 12 || answer[0] != query[0] || answer[1] != query[1]) fail("dns: answer does not match the query");
    uint8_t rcode = answer[3] & 0x0f;
    std::optional<uint32_t> ttl;
    if (rcode == 0) ttl = MinTTL(answer.data(), answer.size());
    // No records (0) and no such name (3) are cached for the SOA's time. Other codes leave ttl
    // empty, so a server failure is asked again next time.
    if ((rcode == 0 || rcode == 3) && !ttl) ttl = NegativeTTL(answer.data(), answer.size());
    if (ttl && *ttl > 0) {
        if (cache_.size() >= 4096) cache_.clear();
        // Expiry counts from before the exchange, so waiting for the server never lengthens an
        // entry's life. An hour is the ceiling.
        cache_[key] = {answer, now + std::chrono::seconds(std::min<uint32_t>(*ttl, 3600))};
    }
    co_return answer;
}

asio::awaitable<asio::ip::address> DnsClient::serverAddress(const DnsServer& s) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(s.server, ec);
    if (!ec) co_return ip;
    if (auto it = serverIPs_.find(s.tag); it != serverIPs_.end()) co_return it->second;
    std::vector<asio::ip::address> found;
    // A server named as its own resolver would come straight back here through lookup and
    // exchange, so that case uses the system's resolver.
    if (!s.domainResolver.empty() && s.domainResolver != s.tag) {
        found = co_await lookup(s.server, s.domainResolver);
    } else {
        asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
        auto results = co_await r.async_resolve(s.server, "", asio::use_awaitable);
        for (const auto& e : results) found.push_back(e.endpoint().address());
    }
    if (found.empty()) fail("dns: no address for server " + s.server);
    serverIPs_[s.tag] = found.front();
    co_return found.front();
}

asio::awaitable<std::vector<uint8_t>> DnsClient::overUdp(const asio::ip::address& ip, uint16_t port,
                                                         std::vector<uint8_t>& q) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::endpoint server(ip, port);
    asio::ip::udp::socket sock(ex);
    sock.open(server.protocol());
    // Before the first send, or the query could follow the captured default route into the
    // adapter.
    Protect(sock.native_handle());
    std::vector<uint8_t> buf(65535);
    for (int attempt = 0; attempt < 2; ++attempt) {
        co_await sock.async_send_to(asio::buffer(q), server, asio::use_awaitable);
        // One deadline per attempt: stray datagrams do not extend it, and two attempts give up
        // after about five seconds.
        asio::steady_timer timer(ex, std::chrono::milliseconds(2500));
        for (;;) {
            asio::ip::udp::endpoint from;
            auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, tuple) || timer.async_wait(tuple));
            if (r.index() == 1) break;  // timed out: send again
            auto [ec, n] = std::get<0>(r);
            if (ec) throw asio::system_error(ec, "dns udp");
            // Anything from another sender or with another ID is dropped and the wait goes on.
            // Both attempts share the socket and ID, so a late answer to the first still counts
            // during the second.
            if (from != server || n < 12 || buf[0] != q[0] || buf[1] != q[1]) continue;
            buf.resize(n);
            co_return buf;
        }
    }
    fail("dns: " + server.address().to_string() + ": no answer");
}

asio::awaitable<std::unique_ptr<Stream>> DnsClient::connectTcp(const DnsServer& s) {
    auto ip = co_await serverAddress(s);
    if (!s.detour.empty()) {
        OutboundHandler* out = outbounds_ ? outbounds_(s.detour) : nullptr;
        if (!out) fail("dns: unknown detour " + s.detour);
        Target target{ip.to_string(), s.port};  // named: g++ 12 mishandles temporaries across co_await
        co_return co_await out->dial(target);
    }
    co_return std::make_unique<TcpStream>(co_await DialProtected(ip, s.port));
}

namespace {
// Atomic because the device's routing watch bumps it from outside the DNS coroutines. A parked
// connection remembers the count, and a different one later means it may belong to a network that
// is gone.
std::atomic<uint64_t> networkChanges{0};
}  // namespace

void NoteNetworkChange() { ++networkChanges; }
uint64_t NetworkChanges() { return networkChanges; }

asio::awaitable<std::vector<uint8_t>> DnsClient::overTcp(const DnsServer& s, std::vector<uint8_t>& q) {
    using Clock = std::chrono::steady_clock;
    // Connections to a server are kept between queries (through a proxy a
    // fresh one costs several round trips); a stale one is retried fresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_ptr<Stream> stream;
        bool reused = false;
        auto& parked = idle_[s.tag];
        // A stream leaves the list before anything is awaited, so two queries never share one.
        // Those idle for ten seconds or parked before a network change are closed on the way.
        while (!parked.empty() && !stream) {
            Idle kept = std::move(parked.back());
            parked.pop_back();
            if (Clock::now() - kept.since < std::chrono::seconds(10) && kept.network == NetworkChanges()) {
                stream = std::move(kept.stream);
                reused = true;
            } else {
                kept.stream->close();
            }
        }
        if (!stream) stream = co_await connectTcp(s);
        uint8_t head[2];
        store16(head, static_cast<uint16_t>(q.size()));
        std::vector<uint8_t> body = q;  // layers may encrypt in place
        // Over TCP a message follows its two-byte length: a prefix of 44 raises need from 2 to 46.
        // No read asks for more than the rest of the message, so a parked stream starts at the
        // next one.
        auto exchangeOnce = [&]() -> asio::awaitable<std::vector<uint8_t>> {
            co_await stream->write({head, 2}, {body.data(), body.size()});
            std::vector<uint8_t> in(2 + 65535);
            std::size_t have = 0;
            std::size_t need = 2;
            while (have < need) {
                std::size_t n = co_await stream->read({in.data() + have, need - have});
                if (n == 0) fail("dns: " + s.tag + ": connection closed");
                have += n;
                if (need == 2 && have == 2) need = 2 + load16(in.data());
            }
            co_return std::vector<uint8_t>(in.begin() + 2, in.begin() + static_cast<long>(need));
        };
        // A reused connection may be dead without notice, so it gets less time before the next
        // attempt.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(reused ? 3 : 10));
        std::optional<std::variant<std::vector<uint8_t>, std::tuple<asio::error_code>>> r;
        std::string error;
        try {
            r = co_await (exchangeOnce() || timer.async_wait(tuple));
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (r && r->index() == 0) {
            // Two: resolvers ask for A and AAAA at once.
            auto& keep = idle_[s.tag];
            if (keep.size() < 2) keep.push_back({std::move(stream), Clock::now(), NetworkChanges()});
            else stream->close();
            co_return std::get<0>(std::move(*r));
        }
        stream->close();
        // Failure on a fresh connection is final; after a reused one the loop goes round again.
        if (!reused) fail(error.empty() ? "dns: " + s.tag + ": timed out" : error);
    }
    fail("dns: " + s.tag + ": no answer");
}

// An address literal returns without a query. Otherwise families are asked in the strategy's
// order, stopping at the first that yields an address: with prefer_ipv6, A is asked only if AAAA
// gave nothing.
asio::awaitable<std::vector<asio::ip::address>> DnsClient::lookup(const std::string& name, const std::string& tag) {
    asio::error_code ec;
    auto literal = asio::ip::make_address(name, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    const std::string& st = opts_.strategy;
    std::vector<uint16_t> order;
    if (st == "ipv4_only") order = {kTypeA};
    else if (st == "ipv6_only") order = {kTypeAAAA};
    else if (st == "prefer_ipv6") order = {kTypeAAAA, kTypeA};
    else order = {kTypeA, kTypeAAAA};
    std::vector<asio::ip::address> out;
    std::string lastError;
    for (uint16_t type : order) {
        try {
            auto query = BuildQuery(randomId(), name, type);
            auto answer = co_await exchange(std::move(query), tag);
            for (auto& a : AnswerAddresses(answer.data(), answer.size())) {
                if ((type == kTypeA) == a.is_v4()) out.push_back(a);
            }
        } catch (const std::exception& e) {
            // Kept, not thrown, so the other family still gets its turn; it is reported only if no
            // address turns up.
            lastError = e.what();
        }
        // Preferred family answered: the other is not needed.
        if (!out.empty()) break;
    }
    if (out.empty()) fail("dns: lookup " + name + (lastError.empty() ? ": no address" : ": " + lastError));
    co_return out;
}

}  // namespace core::tun
