/*
 * Carries the traffic of a TUN device to the core's outbounds and back. readLoop reads packets and
 * handle sorts them: TCP is readdressed so that the system's own stack ends it at a local
 * listener, where serveTcp finds the real destination in nat_ and relays; UDP is kept as flows in
 * udp_, sent from a direct socket or through a proxy's packet connection. Replies go back through
 * writePacket. The coroutines share nat_, udp_ and the packet buffers without a lock, so they must
 * not run in parallel. start() comes first, and stop() ends the loops.
 */
#include "inbound.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log.h"
#include "tun/packet.h"
#include "tun/process.h"
#include "tun/protect.h"

namespace core::tun {

using namespace asio::experimental::awaitable_operators;

namespace {

// With this token an operation returns its error as a value, so a cancelled wait or a closed
// socket ends a loop by a test and not by an exception.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
// 65600 bytes, enough for the largest IPv6 packet without a jumbo payload: a 40 byte header and
// 65535 bytes after it make 65575.
constexpr std::size_t kPacketBuffer = 65536 + 64;
// Packets handled in one go before the loop gives other coroutines a turn.
constexpr int kBatch = 64;
// Seconds, compared with values of nowSeconds().
constexpr uint32_t kUdpIdle = 60;

// Counts on the steady clock, so a change of the wall clock neither expires flows early nor keeps
// them longer. The values only mean something relative to each other.
uint32_t nowSeconds() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// An IPv4 address fills the first four bytes and the rest stay zero; addressOf is the inverse and
// must be told the family, because the bytes do not show it.
std::array<uint8_t, 16> bytesOf(const asio::ip::address& a) {
    std::array<uint8_t, 16> out{};
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out.data(), b.data(), 4);
    } else {
        out = a.to_v6().to_bytes();
    }
    return out;
}

asio::ip::address addressOf(const std::array<uint8_t, 16>& b, bool v6) {
    if (!v6) return asio::ip::address_v4({b[0], b[1], b[2], b[3]});
    return asio::ip::address_v6(b);
}

FlowKey keyOf(const IpPacket& p) {
    FlowKey k;
    k.v6 = p.version == 6;
    std::memcpy(k.src.data(), p.src(), p.addrLen());
    std::memcpy(k.dst.data(), p.dst(), p.addrLen());
    k.srcPort = p.srcPort();
    k.dstPort = p.dstPort();
    return k;
}

// For a system error this gives the plain message of its code, without the prefix what() may
// carry.
std::string errorText(const std::exception& e) {
    if (auto* se = dynamic_cast<const asio::system_error*>(&e)) return se->code().message();
    return e.what();
}

// Closes with RST so the program sees a refused connection, not an end of data.
void resetClose(asio::ip::tcp::socket& s) {
    asio::error_code ec;
    s.set_option(asio::socket_base::linger(true, 0), ec);
    s.close(ec);
}

using Clock = std::chrono::steady_clock;
constexpr auto kTcpIdle = std::chrono::minutes(5);

// Relays one direction; serveTcp runs two of these side by side. Both write the same time stamp,
// so traffic either way keeps the connection from counting as idle.
asio::awaitable<void> pump(Stream& from, Stream& to, Tracker& tracker, ConnInfo& info, bool up, Clock::time_point& last) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRelayBuffer]);
    try {
        for (;;) {
            std::size_t n = co_await from.read({buf.get(), kRelayBuffer});
            if (n == 0) {
                // End of data closes only the writing side of the other stream, so a program that
                // has finished sending can still receive the rest of its answer.
                co_await to.shutdownWrite();
                co_return;
            }
            co_await to.write({buf.get(), n});
            last = Clock::now();
            if (up) tracker.addUp(info, n);
            else tracker.addDown(info, n);
        }
    } catch (const std::exception&) {
        // Closing both streams also wakes the pump of the opposite direction, which would
        // otherwise wait on a dead connection.
        from.close();
        to.close();
    }
}

// Ends a relay whose two directions have both been quiet for too long.
asio::awaitable<void> idleWatch(Stream& a, Stream& b, const Clock::time_point& last) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Worked out anew after each wait, since the pumps move the stamp. With data at minute 3,
        // the timer set for minute 5 wakes, finds the deadline at minute 8 and sleeps three more
        // minutes.
        auto deadline = last + kTcpIdle;
        if (Clock::now() >= deadline) {
            a.close();
            b.close();
            co_return;
        }
        timer.expires_at(deadline);
        auto [ec] = co_await timer.async_wait(tuple);
        // Reached when the relay ends first and the waiting timer is cancelled.
        if (ec) co_return;
    }
}

}  // namespace

// One UDP conversation, keyed by its two endpoints. It is shared by udp_ and the coroutines that
// serve it, so removal from the map does not free it under a running coroutine. After the decision
// it is in one of three states: rejected, direct with sock set, or proxied with wake set.
struct TunService::UdpFlow {
    FlowKey key;
    asio::ip::address app;
    uint16_t appPort = 0;
    asio::ip::address dst;
    uint16_t dstPort = 0;
    // A refused flow stays in the map, so its later datagrams are refused at once without another
    // rule decision or log line.
    bool rejected = false;
    bool pending = false;        // waiting for the owner lookup to decide its route
    std::vector<uint8_t> first;  // while pending: the packet that started it
    uint32_t lastSeen = 0;
    std::unique_ptr<asio::ip::udp::socket> sock;  // direct
    // Through a proxy (or before the route is known): datagrams wait in a
    // ring of reused buffers for the writer.
    std::unique_ptr<PacketConn> conn;
    // A circular queue of 32 datagrams, starting at head and holding count. assign() reuses each
    // slot's memory.
    std::array<std::vector<uint8_t>, 32> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    // Set for proxied flows only, and used as their mark. It is not a timeout: cancelling it wakes
    // the writer in udpProxy.
    std::unique_ptr<asio::steady_timer> wake;
    // Tells the flow's coroutines to finish. The map entry may remain until the next sweep, and
    // datagrams that arrive for it meanwhile are dropped by enqueue().
    bool closed = false;
    ConnInfo info;
    // Declared after info and therefore destroyed before it.
    std::optional<Tracked> tracked;
};

// Three buffers because they are in use together: a reply is built in out_ while the packet it
// answers still lies in in_, and writePacket cuts out_ into pieces in piece_.
TunService::TunService(asio::io_context& io, const TunInbound& cfg, Services services)
    : io_(io), cfg_(cfg), svc_(services), matcher_(services.outboundConfigs, services.route),
      in_(new uint8_t[kPacketBuffer]), out_(new uint8_t[kPacketBuffer]), piece_(new uint8_t[kPacketBuffer]) {}

TunService::~TunService() { stop(); }

std::string TunService::prefix() const { return "inbound/tun[" + cfg_.tag + "]"; }

// Opens the device, then a listener on its address in each family it has, and starts the loops
// last, when the ports and addresses they compare against are known.
std::expected<void, std::string> TunService::start() {
    if (cfg_.stack != "system" && !cfg_.stack.empty())
        CLOG(Warn, "%s: stack %s is served by the system stack", prefix().c_str(), cfg_.stack.c_str());
    if (cfg_.strictRoute) CLOG(Warn, "%s: strict_route is not enforced; routes are set as without it", prefix().c_str());
    auto dev = Device::Open(cfg_);
    if (!dev) return std::unexpected(dev.error());
    device_ = std::move(*dev);
    for (const auto& n : device_->networks()) {
        Family& f = n.local.is_v6() ? v6_ : v4_;
        f.net = n;
        f.local = bytesOf(n.local);
        f.peer = bytesOf(n.peer);
        f.present = true;
        f.acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
        // Port 0 lets the system choose a free port. The number is read back below, because
        // handleTcp rewrites packets to it and recognises the listener's answers by it.
        asio::ip::tcp::endpoint ep(n.local, 0);
        asio::error_code ec;
        f.acceptor->open(ep.protocol(), ec);
        if (!ec) f.acceptor->bind(ep, ec);
        if (!ec) f.acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            stop();
            return std::unexpected("tun listener " + n.local.to_string() + ": " + ec.message());
        }
        f.port = f.acceptor->local_endpoint().port();
        (n.local.is_v6() ? port6_ : port4_) = f.port;
    }
#ifdef _WIN32
    HANDLE event = nullptr;
    // The asio handle closes what it owns, so it gets a duplicate and the device keeps its own
    // event.
    if (!::DuplicateHandle(::GetCurrentProcess(), device_->readEvent(), ::GetCurrentProcess(), &event, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        stop();
        return std::unexpected("tun: the session's read event: error " + std::to_string(::GetLastError()));
    }
    readEvent_ = std::make_unique<asio::windows::object_handle>(io_, event);
#else
    // Set only with auto route; stop() puts it back to 0 under the same condition.
    if (cfg_.autoRoute) SetBypassMark(kBypassMark);
    // The descriptor passes from the device to asio here; reads, writes and the final close go
    // through desc_ from now on.
    desc_ = std::make_unique<asio::posix::stream_descriptor>(io_, device_->release());
#endif
    CLOG(Info, "%s: started at %s, mtu %d%s%s", prefix().c_str(), device_->name().c_str(), cfg_.mtu,
         cfg_.autoRoute ? ", auto route" : "",
         device_->defaultInterface().empty() ? "" : (", default interface " + device_->defaultInterface()).c_str());
    // The loops are detached and use this object through a plain pointer, so it has to stay alive
    // until they have returned.
    asio::co_spawn(io_, readLoop(), asio::detached);
    for (Family* f : {&v4_, &v6_}) {
        if (f->present) asio::co_spawn(io_, acceptLoop(*f), asio::detached);
    }
    return {};
}

void TunService::stop() {
    if (stopped_) return;
    // Set before anything is closed, so a coroutine woken by the closing sees it and returns.
    stopped_ = true;
    asio::error_code ec;
    for (Family* f : {&v4_, &v6_}) {
        if (f->acceptor) f->acceptor->close(ec);
    }
    for (auto& [k, flow] : udp_) {
        if (flow->sock) flow->sock->close(ec);
        // The flag comes before the cancel: the writer tests it on waking, and in the other order
        // it could go back to waiting.
        flow->closed = true;
        if (flow->wake) flow->wake->cancel();
        if (flow->conn) flow->conn->close();
    }
    // Coroutines still finishing hold their own reference to the flow.
    udp_.clear();
#ifdef _WIN32
    if (readEvent_) readEvent_->close(ec);
    readEvent_.reset();
    device_.reset();  // ends the session, takes the adapter's settings down
#else
    if (desc_) desc_->close(ec);  // the device goes with its last descriptor
    desc_.reset();
    // Worked out before device_ is reset, because the pointer itself shows whether the device was
    // ever opened.
    bool routed = device_ && cfg_.autoRoute;
    device_.reset();
    if (routed) SetBypassMark(0);
#endif
}

#ifdef _WIN32
// The session's ring is drained until it is empty before waiting on its
// event again: the event only says that packets arrived since the last wait.
asio::awaitable<void> TunService::readLoop() {
    for (;;) {
        if (stopped_) co_return;
        // One time stamp serves the whole batch, which saves a clock call for each packet.
        uint32_t now = nowSeconds();
        int got = 0;
        for (; got < kBatch; ++got) {
            long n = device_->receive(in_.get(), kPacketBuffer);
            if (n < 0) {
                CLOG(Error, "%s: the adapter went away", prefix().c_str());
                co_return;
            }
            if (n == 0) break;
            handle(in_.get(), static_cast<std::size_t>(n), now);
            if (stopped_) co_return;
        }
        if (now - lastUdpSweep_ >= 10) expireUdp(now);
        // A full batch means the ring was not seen empty, so waiting on the event now could leave
        // packets lying until the next arrival.
        if (got == kBatch) {
            // More may be waiting: let the other work run, then go on draining.
            co_await asio::post(io_, asio::use_awaitable);
            continue;
        }
        auto [ec] = co_await readEvent_->async_wait(tuple);
        if (ec || stopped_) co_return;
    }
}

// A full ring drops the packet, as a link would; TCP resends.
void TunService::putPacket(const uint8_t* data, std::size_t n) {
    // Coroutines may still produce a packet after stop() has reset the device; it is dropped here.
    if (device_ && !stopped_) (void)device_->send(data, n);
}
#else
asio::awaitable<void> TunService::readLoop() {
    int fd = desc_->native_handle();
    for (;;) {
        auto [ec] = co_await desc_->async_wait(asio::posix::descriptor_base::wait_read, tuple);
        if (ec || stopped_) co_return;
        uint32_t now = nowSeconds();
        // Reads on until nothing is left or 64 packets are done, so the descriptor must be
        // non-blocking: otherwise the last read would hold up the whole event loop. After a full
        // batch the wait returns at once if more is there.
        for (int i = 0; i < kBatch; ++i) {
            ssize_t n = ::read(fd, in_.get(), kPacketBuffer);
            if (n <= 0) {
                // An empty queue or an interrupting signal only ends the batch; any other error
                // ends the loop for good.
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    CLOG(Error, "%s: read: %s", prefix().c_str(), std::strerror(errno));
                    co_return;
                }
                break;
            }
            handle(in_.get(), static_cast<std::size_t>(n), now);
        }
        // The sweep runs only after packets have arrived, at most every 10 seconds. On a silent
        // device idle flows therefore remain until the next packet.
        if (now - lastUdpSweep_ >= 10) expireUdp(now);
    }
}

// A full queue drops the packet, as a link would; TCP resends.
void TunService::putPacket(const uint8_t* data, std::size_t n) {
    // The negation is there for the compiler: a plain cast to void does not quiet the warning
    // about an unused result of write on GCC.
    if (desc_) (void)!::write(desc_->native_handle(), data, n);
}
#endif

// Takes a builder's result as it is, a length of 0 meaning nothing to send. With an MTU of 1500, a
// packet of 1500 bytes goes out whole and one of 1501 is given to Fragment; if that returns false
// the packet is still written in one piece.
void TunService::writePacket(const uint8_t* data, std::size_t n) {
    if (n == 0) return;
    auto put = [this](const uint8_t* d, std::size_t len) { putPacket(d, len); };
    if (n <= static_cast<std::size_t>(cfg_.mtu) || !Fragment(data, n, static_cast<std::size_t>(cfg_.mtu), piece_.get(), put))
        put(data, n);
}

// Packets that do not parse, that belong to a family without an address here, or that carry
// neither TCP nor UDP are dropped without an answer.
void TunService::handle(uint8_t* data, std::size_t n, uint32_t now) {
    IpPacket p;
    if (!Parse(data, n, p)) return;
    Family& f = p.version == 4 ? v4_ : v6_;
    if (!f.present) return;
    if (p.fragment) {
        uint8_t* whole = nullptr;
        // Returns 0 while pieces are still outstanding. Once the packet is complete it is parsed
        // again, so that p describes the whole packet and its ports can be read.
        std::size_t len = reassembler_.add(p, now, whole);
        if (len == 0 || !Parse(whole, len, p) || p.fragment) return;
    }
    if (p.proto == kProtoTCP) handleTcp(p, f, now);
    else if (p.proto == kProtoUDP) handleUdp(p, f, now);
}

// Makes the system's stack serve the connection. A program's packet from S:50000 to D:443 is given
// a NAT port N and rewritten as peer:N to local:f.port, which the listener accepts. Its answer,
// local:f.port to peer:N, comes through the device too and is rewritten as D:443 to S:50000. Both
// ends see an ordinary connection.
void TunService::handleTcp(IpPacket& p, Family& f, uint32_t now) {
    std::size_t al = p.addrLen();
    uint8_t flags = p.tcpFlags();
    if (p.srcPort() == f.port && std::memcmp(p.src(), f.local.data(), al) == 0 &&
        std::memcmp(p.dst(), f.peer.data(), al) == 0) {
        // The listener answering: back to the program, from its destination.
        uint16_t natPort = p.dstPort();
        NatEntry* e = nat_.reverse(natPort);
        // One table serves both families, so an entry of the other family must not lend its
        // addresses to this packet.
        if (!e || e->key.v6 != (p.version == 6)) return;
        nat_.note(natPort, flags, false, now);
        Rewrite(p, e->key.dst.data(), e->key.dstPort, e->key.src.data(), e->key.srcPort);
        writePacket(p.data, p.len);
        return;
    }
    // A SYN without ACK is a program opening a connection; the listener's SYN with ACK has been
    // dealt with above.
    bool syn = (flags & kTcpSyn) && !(flags & kTcpAck);
    uint16_t natPort = nat_.forward(keyOf(p), syn, now);
    // No port for this packet: a reset tells the program at once, where silence would leave it
    // resending until it times out.
    if (natPort == 0) {
        writePacket(out_.get(), BuildReset(out_.get(), kPacketBuffer, p));
        return;
    }
    // The third argument gives the direction: true for packets from the program, false for the
    // listener's answers.
    nat_.note(natPort, flags, true, now);
    Rewrite(p, f.peer.data(), natPort, f.local.data(), f.port);
    writePacket(p.data, p.len);
}

void TunService::reject(const IpPacket& p) { writePacket(out_.get(), BuildUnreachable(out_.get(), kPacketBuffer, p)); }

// A known flow is served from its state alone. Rules are consulted only for a datagram that has no
// flow, which either becomes a DNS query or starts one.
void TunService::handleUdp(IpPacket& p, Family&, uint32_t now) {
    FlowKey key = keyOf(p);
    const uint8_t* payload = p.data + p.payloadOffset();
    std::size_t len = p.len - p.payloadOffset();
    if (auto it = udp_.find(key); it != udp_.end()) {
        UdpFlow& flow = *it->second;
        flow.lastSeen = now;
        if (flow.rejected) {
            reject(p);
            return;
        }
        if (flow.sock) {
            asio::error_code ec;
            // The socket is connected, so no address is needed. A failed send loses the datagram,
            // as UDP allows, and is not counted.
            flow.sock->send(asio::buffer(payload, len), 0, ec);
            if (!ec) svc_.tracker.addUp(flow.info, len);
        } else if (flow.wake || flow.pending) {
            enqueue(flow, payload, len);
        }
        return;
    }
    Metadata m;
    m.inbound = cfg_.tag;
    m.network = "udp";
    m.target = Target{p.dstAddress().to_string(), p.dstPort()};
    Verdict v = matcher_.decide(m);
    // Queries get no flow: each is decided and answered on its own. The payload is copied because
    // in_ is overwritten by the next packet while the answer is awaited.
    if (v.action == Verdict::Action::HijackDNS) {
        asio::co_spawn(io_,
                       answerDns(std::vector<uint8_t>(payload, payload + len), p.srcAddress(), p.srcPort(),
                                 p.dstAddress(), p.dstPort()),
                       asio::detached);
        return;
    }
    auto flow = std::make_shared<UdpFlow>();
    flow->key = key;
    flow->app = p.srcAddress();
    flow->appPort = p.srcPort();
    flow->dst = p.dstAddress();
    flow->dstPort = p.dstPort();
    flow->lastSeen = now;
    // The first flow starts the sweep clock; without this a value of 0 would make the first sweep
    // due at once.
    lastUdpSweep_ = lastUdpSweep_ ? lastUdpSweep_ : now;
    udp_.emplace(key, flow);
    // Queued before the route is known, so the three outcomes share one path: a direct flow
    // empties the ring, a proxied one leaves it to its writer and a refused one drops it.
    enqueue(*flow, payload, len);
    if (v.needsOwner) {
        // Decided once the owner is known; datagrams wait in the ring meanwhile.
        flow->pending = true;
        // The whole packet is kept, headers included, because a later refusal has to quote it and
        // in_ will have been reused by then.
        flow->first.assign(p.data, p.data + p.len);
        asio::co_spawn(io_, decideUdp(flow, std::move(m)), asio::detached);
        return;
    }
    openUdp(flow, v, m.target, p);
}

// Completes the decision for a flow whose rules depend on the owning program. The flow is already
// in udp_, so datagrams arriving during the look-up find it pending and join its ring.
asio::awaitable<void> TunService::decideUdp(std::shared_ptr<UdpFlow> flow, Metadata m) {
    m.owner = co_await finder().find(kProtoUDP, flow->app, flow->appPort, flow->dst, flow->dstPort);
    // The flow may have been swept or the service stopped while the look-up was under way.
    if (stopped_ || flow->closed) co_return;
    flow->pending = false;
    Verdict v = matcher_.decide(m);
    // p points into this vector, which must therefore live until openUdp has returned.
    std::vector<uint8_t> first = std::move(flow->first);
    IpPacket p;
    if (!Parse(first.data(), first.size(), p)) {
        flow->closed = true;  // cannot happen: it parsed on arrival
        co_return;
    }
    if (v.action == Verdict::Action::HijackDNS) {
        // Answered like any query; later ones are decided afresh.
        for (; flow->count > 0; --flow->count, flow->head = (flow->head + 1) % flow->ring.size())
            asio::co_spawn(io_, answerDns(std::move(flow->ring[flow->head]), flow->app, flow->appPort, flow->dst, flow->dstPort),
                           asio::detached);
        flow->closed = true;
        // The entry is removed at once, because a closed one left in the map would swallow further
        // queries until the next sweep. The comparison spares a newer flow that may have taken the
        // same key.
        if (auto it = udp_.find(flow->key); it != udp_.end() && it->second == flow) udp_.erase(it);
        co_return;
    }
    openUdp(flow, v, m.target, p);
}

// Connects a new flow whose first datagrams wait in its ring; `first` is the
// packet that started it, refused when the route refuses the flow.
void TunService::openUdp(const std::shared_ptr<UdpFlow>& flow, const Verdict& v, const Target& target, const IpPacket& first) {
    std::string via;
    if (v.action == Verdict::Action::Reject) {
        // Both refusals and a failed direct open end in this state; the answer to the program is
        // sent further down, after the log line.
        flow->rejected = true;
        via = "rejected by " + v.rule;
    } else {
        const auto& out = *svc_.outbounds[v.outbound];
        if (out.type() == "direct") {
            asio::ip::udp::endpoint ep(flow->dst, flow->dstPort);
            flow->sock = std::make_unique<asio::ip::udp::socket>(io_);
            asio::error_code ec;
            flow->sock->open(ep.protocol(), ec);
            // Protect has to succeed before connect(). If it fails, the flow is refused and
            // nothing is sent from the socket.
            if (!ec && !Protect(flow->sock->native_handle())) ec = asio::error::access_denied;
            if (!ec) flow->sock->connect(ep, ec);
            if (ec) {
                flow->sock.reset();
                flow->rejected = true;
                via = "failed via " + out.name() + ": " + ec.message();
            } else {
                via = "via " + out.name();
            }
        } else if (svc_.dialPacket && out.type() != "block") {
            // Created before the connection is dialled: from here on handleUdp sees a proxied flow
            // and goes on filling the ring.
            flow->wake = std::make_unique<asio::steady_timer>(io_);
            via = "via " + out.name();
        } else {
            flow->rejected = true;
            via = "rejected: " + out.name() + " does not carry UDP";
        }
        flow->info.outboundTag = out.tag();
    }
    CLOG(Info, "%s: packet connection from %s to %s %s%s", prefix().c_str(),
         Target{flow->app.to_string(), flow->appPort}.text().c_str(), target.text().c_str(), via.c_str(),
         v.processPath.empty() ? "" : (" (process " + v.processPath + ")").c_str());
    if (flow->rejected) {
        // Forgets the datagrams that were waiting; the one refusal below answers the packet that
        // started the flow.
        flow->count = 0;
        reject(first);
        return;
    }
    flow->info.id = svc_.tracker.nextId();
    flow->info.inboundType = "tun";
    flow->info.inboundTag = cfg_.tag;
    flow->info.sourceIP = flow->app.to_string();
    flow->info.sourcePort = flow->appPort;
    flow->info.target = target;
    // Comes after info has been filled in and before a byte is counted.
    flow->tracked.emplace(svc_.tracker, flow->info);
    if (flow->wake) {
        asio::co_spawn(io_, udpProxy(flow, *svc_.outbounds[v.outbound]), asio::detached);
        return;
    }
    // Sends what gathered before the socket existed, oldest first. Nothing suspends in this loop,
    // so a newer datagram cannot overtake these.
    for (; flow->count > 0; --flow->count, flow->head = (flow->head + 1) % flow->ring.size()) {
        const auto& d = flow->ring[flow->head];
        asio::error_code ec;
        flow->sock->send(asio::buffer(d), 0, ec);
        if (!ec) svc_.tracker.addUp(flow->info, d.size());
    }
    asio::co_spawn(io_, udpDownlink(flow), asio::detached);
}

// Created on first use, so a configuration whose rules never ask for the owner does not set it up.
ProcessFinder& TunService::finder() {
    if (!finder_) finder_ = std::make_unique<ProcessFinder>();
    return *finder_;
}

void TunService::enqueue(UdpFlow& flow, const uint8_t* data, std::size_t n) {
    if (flow.closed || flow.count == flow.ring.size()) return;  // full: dropped, as a congested link would
    // The next free slot wraps round: with head at 30 and 3 waiting it is 33 % 32 = 1.
    flow.ring[(flow.head + flow.count) % flow.ring.size()].assign(data, data + n);
    ++flow.count;
    // Wakes the writer if it is waiting. During a dial or a send this has no effect, and none is
    // needed, since the writer looks at count again before it waits.
    if (flow.wake) flow.wake->cancel();
}

// The receiving half of a proxied flow. udpProxy starts it once conn exists, and either half ends
// the other through closed.
asio::awaitable<void> TunService::udpProxyDown(std::shared_ptr<UdpFlow> flow) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[65535]);
    try {
        for (;;) {
            std::size_t n = co_await flow->conn->receive({buf.get(), 65535});
            if (n == 0 || stopped_ || flow->closed) break;
            // Answers count as activity too, so a flow that mostly receives is not swept.
            flow->lastSeen = nowSeconds();
            svc_.tracker.addDown(flow->info, n);
            // The original destination is the source of the reply, as the program expects. out_
            // can be shared among coroutines because nothing suspends between building the packet
            // and writing it.
            writePacket(out_.get(), BuildUdp(out_.get(), kPacketBuffer, flow->dst, flow->dstPort, flow->app,
                                             flow->appPort, buf.get(), n));
        }
    } catch (const std::exception&) {
    }
    flow->closed = true;
    // The writer may be waiting without a time limit and would not notice closed by itself.
    flow->wake->cancel();
}

// The sending half of a proxied flow: dials, starts the receiving half, then empties the ring
// whenever it is woken. While the dial lasts, up to 32 datagrams are kept and further ones
// dropped.
asio::awaitable<void> TunService::udpProxy(std::shared_ptr<UdpFlow> flow, OutboundHandler& out) {
    Target target{flow->dst.to_string(), flow->dstPort};  // named: g++ 12 mishandles temporaries across co_await
    try {
        flow->conn = co_await svc_.dialPacket(out, target);
    } catch (const std::exception& e) {
        CLOG(Error, "%s: %s: udp %s: %s", prefix().c_str(), out.name().c_str(), target.text().c_str(),
             errorText(e).c_str());
        // The entry stays in the map as closed until the next sweep, so further datagrams do not
        // start a new dial each time.
        flow->closed = true;
        co_return;
    }
    asio::co_spawn(io_, udpProxyDown(flow), asio::detached);
    try {
        while (!flow->closed && !stopped_) {
            while (flow->count > 0 && !flow->closed) {
                // A reference into the ring that is held across the send. It stays valid because
                // count goes down only afterwards, so enqueue() cannot hand this slot to a new
                // datagram.
                auto& slot = flow->ring[flow->head];
                co_await flow->conn->send({slot.data(), slot.size()});
                svc_.tracker.addUp(flow->info, slot.size());
                flow->head = (flow->head + 1) % flow->ring.size();
                --flow->count;
            }
            // Waits for a cancel, not for a time. Nothing suspends between finding the ring empty
            // and starting the wait, so a datagram cannot arrive unnoticed in between.
            flow->wake->expires_at(asio::steady_timer::time_point::max());
            co_await flow->wake->async_wait(tuple);
        }
    } catch (const std::exception&) {
    }
    flow->closed = true;
    // Ends a receive still pending in udpProxyDown.
    flow->conn->close();
}

// Brings a direct flow's answers back as packets from the destination to the program. expireUdp
// and stop end it by closing the socket.
asio::awaitable<void> TunService::udpDownlink(std::shared_ptr<UdpFlow> flow) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[65535]);
    for (;;) {
        auto [ec, n] = co_await flow->sock->async_receive(asio::buffer(buf.get(), 65535), tuple);
        if (ec || stopped_) co_return;
        flow->lastSeen = nowSeconds();
        svc_.tracker.addDown(flow->info, n);
        writePacket(out_.get(), BuildUdp(out_.get(), kPacketBuffer, flow->dst, flow->dstPort, flow->app, flow->appPort,
                                         buf.get(), n));
    }
}

void TunService::expireUdp(uint32_t now) {
    lastUdpSweep_ = now;
    for (auto it = udp_.begin(); it != udp_.end();) {
        UdpFlow& f = *it->second;
        // With the last datagram at second 100, a flow is kept at 159 and goes at 160. Closed
        // flows go at any sweep, whatever their age.
        if (now - f.lastSeen >= kUdpIdle || f.closed) {
            asio::error_code ec;
            if (f.sock) f.sock->close(ec);
            // The same order as in stop(): the flag first, then the calls that wake the
            // coroutines.
            f.closed = true;
            if (f.wake) f.wake->cancel();
            if (f.conn) f.conn->close();
            it = udp_.erase(it);
        } else {
            ++it;
        }
    }
}

// The arguments are taken by value because the coroutine is detached and outlives the packet it
// was made from.
asio::awaitable<void> TunService::answerDns(std::vector<uint8_t> query, asio::ip::address client, uint16_t clientPort,
                                            asio::ip::address server, uint16_t serverPort) {
    std::vector<uint8_t> answer;
    try {
        if (!svc_.dns) throw std::runtime_error("no DNS section");
        // Passes a copy, since the query is needed again below if the exchange fails.
        answer = co_await svc_.dns->exchange(query);
    } catch (const std::exception& e) {
        auto q = ParseQuestion(query.data(), query.size());
        CLOG(Warn, "%s: dns: %s: %s", prefix().c_str(), q ? q->name.c_str() : "(malformed)", errorText(e).c_str());
        // An explicit failure lets the program give up or try another server now and not after its
        // own timeout.
        answer = ServerFailure(query.data(), query.size());
    }
    if (stopped_ || answer.empty()) co_return;
    // Sent from the address and port that were asked, since a resolver ignores answers from
    // elsewhere.
    writePacket(out_.get(),
                BuildUdp(out_.get(), kPacketBuffer, server, serverPort, client, clientPort, answer.data(), answer.size()));
}

asio::awaitable<void> TunService::acceptLoop(Family& f) {
    for (;;) {
        auto [ec, sock] = co_await f.acceptor->async_accept(tuple);
        if (ec == asio::error::operation_aborted || stopped_ || !f.acceptor->is_open()) co_return;
        if (ec) {
            CLOG(Error, "%s: accept: %s", prefix().c_str(), ec.message().c_str());
            // An error that persists, such as running out of descriptors, would otherwise make
            // this loop spin and fill the log.
            asio::steady_timer t(io_, std::chrono::milliseconds(100));
            co_await t.async_wait(tuple);
            continue;
        }
        asio::co_spawn(io_, serveTcp(std::move(sock), f), asio::detached);
    }
}

// Serves one accepted connection to its end. The peer's port is the NAT port given in handleTcp,
// and nat_ turns it back into the program's address and the destination it wanted.
asio::awaitable<void> TunService::serveTcp(asio::ip::tcp::socket sock, const Family& f) {
    // Compares addresses, so f has to be the member itself and not a copy.
    const bool v6 = &f == &v6_;
    asio::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    // Only translated flows come from the fake peer; a local program that
    // merely uses a flow's port must not inherit its destination.
    NatEntry* e = ec || peer.address() != addressOf(f.peer, v6) ? nullptr : nat_.reverse(peer.port());
    if (!e || e->key.v6 != v6) {
        resetClose(sock);
        co_return;
    }
    // Copied, because the table may change while this coroutine is suspended and e might then
    // describe another connection.
    const FlowKey key = e->key;
    auto src = addressOf(key.src, v6);
    auto dst = addressOf(key.dst, v6);
    Metadata m;
    m.inbound = cfg_.tag;
    m.network = "tcp";
    m.target = Target{dst.to_string(), key.dstPort};
    Verdict v = matcher_.decide(m);
    if (v.needsOwner) {
        // Asked only when the rules need it; the second decision then has the owner to go by.
        m.owner = co_await finder().find(kProtoTCP, src, key.srcPort, dst, key.dstPort);
        if (stopped_) {
            resetClose(sock);
            co_return;
        }
        v = matcher_.decide(m);
    }
    std::string from = Target{src.to_string(), key.srcPort}.text();
    std::string proc = v.processPath.empty() ? "" : " (process " + v.processPath + ")";
    if (v.action == Verdict::Action::HijackDNS) {
        co_await serveDnsOverTcp(std::move(sock));
        co_return;
    }
    // Stays null when a rule rejected the connection, which is why the log below names the rule in
    // that case and the outbound otherwise.
    OutboundHandler* out = v.action == Verdict::Action::Route ? svc_.outbounds[v.outbound].get() : nullptr;
    if (!out || out->type() == "block") {
        CLOG(Info, "%s: connection from %s to %s rejected by %s%s", prefix().c_str(), from.c_str(),
             m.target.text().c_str(), out ? out->name().c_str() : v.rule.c_str(), proc.c_str());
        resetClose(sock);
        co_return;
    }
    ConnInfo info;
    info.id = svc_.tracker.nextId();
    info.inboundType = "tun";
    info.inboundTag = cfg_.tag;
    info.outboundTag = out->tag();
    info.sourceIP = src.to_string();
    info.sourcePort = key.srcPort;
    info.target = m.target;
    // Lives until the coroutine returns, so the connection stays registered through the dial and
    // the whole relay.
    Tracked tracked(svc_.tracker, info);
    CLOG(Info, "[%llu] %s: connection from %s to %s via %s%s", static_cast<unsigned long long>(info.id),
         prefix().c_str(), from.c_str(), m.target.text().c_str(), out->name().c_str(), proc.c_str());
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    std::unique_ptr<Stream> remote;
    try {
        // The listener has already completed the program's handshake, so a failed dial reaches the
        // program as a reset of an open connection.
        remote = co_await out->dial(m.target);
    } catch (const std::exception& ex) {
        CLOG(Error, "[%llu] %s: %s: dial %s: %s", static_cast<unsigned long long>(info.id), prefix().c_str(),
             out->name().c_str(), m.target.text().c_str(), errorText(ex).c_str());
        resetClose(sock);
        co_return;
    }
    TcpStream client(std::move(sock));
    auto last = Clock::now();
    // The two pumps must both finish, which keeps a half-closed connection going. The first side
    // of || to end cancels the other: finished pumps stop the watch, and an expired watch has
    // closed both streams. The three share info and last in this frame, which stays until they are
    // done.
    co_await ((pump(client, *remote, svc_.tracker, info, true, last) &&
               pump(*remote, client, svc_.tracker, info, false, last)) ||
              idleWatch(client, *remote, last));
    client.close();
    remote->close();
}

// Answers the queries of one connection in turn; the next is read only after the last answer has
// been written.
asio::awaitable<void> TunService::serveDnsOverTcp(asio::ip::tcp::socket sock) {
    TcpStream s(std::move(sock));
    // Room for the two length bytes and the largest message they can announce.
    std::vector<uint8_t> buf(2 + 65535);
    try {
        for (;;) {
            std::size_t have = 0;
            std::size_t need = 2;
            while (have < need) {
                // Asks for no more than is still missing, so the start of a following query stays
                // in the stream.
                std::size_t n = co_await s.read({buf.data() + have, need - have});
                if (n == 0) {
                    s.close();
                    co_return;
                }
                have += n;
                // The length bytes are complete, so the target grows to the whole message: a
                // length of 29 makes it 31. For a message with content this happens once, as need
                // is then above 2.
                if (need == 2 && have == 2) need = 2 + load16(buf.data());
            }
            std::vector<uint8_t> query(buf.begin() + 2, buf.begin() + static_cast<long>(need));
            std::vector<uint8_t> answer;
            try {
                if (!svc_.dns) throw std::runtime_error("no DNS section");
                answer = co_await svc_.dns->exchange(query);
            } catch (const std::exception& e) {
                CLOG(Warn, "%s: dns over tcp: %s", prefix().c_str(), errorText(e).c_str());
                answer = ServerFailure(query.data(), query.size());
            }
            uint8_t head[2];
            store16(head, static_cast<uint16_t>(answer.size()));
            // Length and answer are handed over in one write, so they need not leave as two small
            // segments.
            co_await s.write({head, 2}, {answer.data(), answer.size()});
        }
    } catch (const std::exception&) {
    }
    s.close();
}

}  // namespace core::tun
