// The client against a real v2ray 4.34 VMess inbound (alterId 0, AEAD
// header) whose freedom outbound reaches servers on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helpers/testutil.h"
#include "utils/process.h"
#include "vmess/vmess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Runs the VMess client session end to end through a v2ray child process and compares what comes
// back with what was sent. Each test starts a target server on loopback, opens a TCP socket to
// v2ray's inbound, writes a request header followed by encoded chunks, and feeds whatever the
// socket returns to the same session's decoder. The fixture holds a fresh v2ray for each test, and
// the instantiation at the end runs the whole set once per cipher. Servers and sockets are handled
// with plain blocking calls, so the order of shutdown, close and join in the helpers matters.
const char* kUserId = "3f2c1a9e-5b7d-4e21-8c6f-0d4a2b9e7c13";

// The standard fixes the output of mt19937, so a size and a seed give the same bytes on every run.
// Each draw keeps only its low eight bits. Different seeds make payloads that can't be mistaken
// for one another.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// V2ray constructor relies on the -1 to learn that the port isn't listening yet.
int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this limit a silent peer would block recv for good and hang the test run. After 30
    // seconds recv returns -1 instead, which receive() treats as the end of the connection.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

bool sendAll(int fd, const Bytes& b) {
    size_t at = 0;
    while (at < b.size()) {
        // send may take only part of the buffer, so the loop goes on from the first unsent byte.
        // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would
        // end the whole test process.
        ssize_t k = ::send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (k <= 0) return false;
        at += static_cast<size_t>(k);
    }
    return true;
}

// v2ray with one VMess user on a free loopback port.
class V2ray {
public:
    // The port is picked before v2ray starts because the configuration has to name it. The
    // initializer and the configuration text both depend on dir_ and port_ being declared in that
    // order, ahead of process_.
    V2ray() : port_(testutil::FreePort()) {
        std::string config = R"({
  "log": {"loglevel": "warning", "error": ")" + dir_.file("error.log") + R"("},
  "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port_) + R"(, "protocol": "vmess",
                "settings": {"clients": [{"id": ")" + kUserId + R"(", "alterId": 0}]}}],
  "outbounds": [{"protocol": "freedom"}]
})";
        testutil::WriteFile(dir_.file("config.json"), config);
        utils::ProcessOptions o;
        o.program = "v2ray";
        o.args = {"-config", dir_.file("config.json")};
        o.output = utils::Output::Discard;
        auto p = utils::Process::start(o);
        if (!p) throw std::runtime_error("v2ray: " + p.error().message());
        process_ = std::move(*p);
        // A connection that succeeds proves the inbound is listening, so tests need no wait of
        // their own. With 200 tries 50 ms apart, the constructor gives up after about 10 seconds
        // and puts v2ray's own log into the exception.
        for (int i = 0; i < 200; ++i) {
            int fd = connectTo(port_);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        throw std::runtime_error("v2ray did not listen: " + log());
    }
    // The wait after the kill reaps the child before any member is destroyed. dir_ is declared
    // first and so destroyed last, which keeps the configuration and the log in place for as long
    // as v2ray runs.
    ~V2ray() {
        (void)process_->kill();
        process_->wait();
    }
    int port() const { return port_; }
    std::string log() const { return testutil::ReadFile(dir_.file("error.log")); }

private:
    testutil::TempDir dir_;
    int port_;
    std::unique_ptr<utils::Process> process_;
};

// A loopback TCP server running `handler` on each accepted connection.
class TcpServer {
public:
    explicit TcpServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // sin_port stays zero, so bind picks a free port and getsockname reads back which one it
        // was. The socket is listening once the constructor returns, so a client may connect
        // before the acceptor thread has reached accept.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("listen");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::jthread([this] {
            for (;;) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;
                std::lock_guard lock(mu_);
                // Every connection runs on a thread of its own, so handler_ may be called several
                // times at once. The descriptor is closed here after the handler returns; a
                // handler may shut it down but must not close it.
                connections_.emplace_back([this, fd] {
                    handler_(fd);
                    ::close(fd);
                });
            }
        });
    }
    ~TcpServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The shutdown above wakes the blocked accept, whose error ends the acceptor. It has to be
        // joined before the list is cleared, since until then it could still add a thread.
        // Clearing joins every handler thread, so this destructor waits until their peers have
        // closed.
        acceptor_.join();
        std::lock_guard lock(mu_);
        connections_.clear();
    }
    int port() const { return port_; }

private:
    std::function<void(int)> handler_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::vector<std::jthread> connections_;
    std::jthread acceptor_;
};

// Echoes until the peer half-closes, then half-closes too.
void echo(int fd) {
    std::vector<char> buf(65536);
    for (;;) {
        // Zero is the peer's half-close and a negative value is an error. Both leave the loop, and
        // the shutdown after it passes the end on to the other side.
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k <= 0) break;
        if (!sendAll(fd, Bytes(buf.begin(), buf.begin() + k))) break;
    }
    ::shutdown(fd, SHUT_WR);
}

// Sends every datagram back to where it came from.
class UdpEcho {
public:
    UdpEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0) throw std::runtime_error("bind");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            std::vector<char> buf(65536);
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                // The 100 ms limit lets the loop look at the stop token even when no datagram
                // arrives, so the destructor waits for about that long at most. A blocking
                // recvfrom alone would never notice the request.
                if (::poll(&p, 1, 100) <= 0) continue;
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                ssize_t k = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
                if (k > 0) ::sendto(fd_, buf.data(), static_cast<size_t>(k), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        });
    }
    ~UdpEcho() {
        // The thread uses fd_ until it ends, so it is stopped and joined before the descriptor is
        // closed.
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::jthread thread_;
};

// Reads and decodes until `want` plain bytes (and, with untilEof, the end
// chunk) arrived, the socket closed, or decoding failed.
struct Received {
    // Holds only what one receive() call decoded. A second call on the same session starts empty,
    // which is how the echo test tells late bytes from the payload.
    Bytes plain;
    bool eof = false;
    vmess::Status status = vmess::Status::Ok;
    bool closed = false;
};

// With untilEof set, `want` plays no part and the loop runs to the end chunk, a close or a
// decoding error. Otherwise it stops once `want` bytes are there, and may return more, because one
// read can complete several chunks. Reads split chunks at arbitrary places, so the session has to
// carry partial input from one decode call to the next.
Received receive(int fd, vmess::ClientSession& session, size_t want, bool untilEof) {
    Received r;
    Bytes buf(32768);
    while (r.status == vmess::Status::Ok && !r.eof && (untilEof || r.plain.size() < want)) {
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        if (k <= 0) {
            r.closed = true;
            break;
        }
        r.status = session.decode(buf.data(), static_cast<size_t>(k), r.plain, r.eof);
    }
    return r;
}

class VmessV2ray : public testing::TestWithParam<vmess::Security> {
protected:
    // The id must be the one written into v2ray's configuration, which is why both use kUserId.
    // The parse result is dereferenced unchecked, as the constant is a well-formed UUID.
    vmess::ClientSession session(const vmess::Address& target) {
        return vmess::ClientSession(*vmess::Uuid::parse(kUserId), GetParam(), vmess::Command::Tcp, target);
    }
    V2ray v2ray;
};

// 1.5 MB each way through many chunks, the first bytes riding with the
// header; then our end chunk ends the upstream. v2ray then closes (after its
// uplink-only timeout) rather than sending an end chunk: either is clean.
TEST_P(VmessV2ray, EchoesLargePayloadAndEnds) {
    TcpServer server(echo);
    auto s = session(vmess::Address::ipv4({127, 0, 0, 1}, static_cast<uint16_t>(server.port())));
    const Bytes data = pattern(1500000, 3);
    int fd = connectTo(v2ray.port());
    ASSERT_GE(fd, 0);

    std::atomic<bool> sent{false};
    // Sending needs its own thread. The echo starts to come back while the upload is still
    // running, and if nobody read it, the socket buffers would fill along the whole path and both
    // directions would block. The session is therefore encoding on this thread while it decodes on
    // the other.
    std::jthread writer([&] {
        Bytes out;
        s.writeRequestHeader(out);
        s.encode(data.data(), 1000, out);
        if (!sendAll(fd, out)) return;
        // The 1,499,000 bytes left after the first 1000 go out as 22 pieces of 65,536 and a last
        // one of 57,208, which std::min cuts to size.
        for (size_t at = 1000; at < data.size(); at += 65536) {
            out.clear();
            s.encode(data.data() + at, std::min<size_t>(65536, data.size() - at), out);
            if (!sendAll(fd, out)) return;
        }
        sent = true;
    });
    Received r = receive(fd, s, data.size(), false);
    writer.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(r.status, vmess::Status::Ok) << vmess::statusText(r.status) << "\n" << v2ray.log();
    ASSERT_EQ(r.plain.size(), data.size()) << "closed: " << r.closed << "\n" << v2ray.log();
    EXPECT_TRUE(r.plain == data);

    Bytes end;
    s.encodeEnd(end);
    ASSERT_TRUE(sendAll(fd, end));
    // The payload is already complete, so this call may bring only the end of the stream. A plain
    // byte here would mean that more came back than was sent.
    Received tail = receive(fd, s, 0, true);
    EXPECT_EQ(tail.status, vmess::Status::Ok);
    EXPECT_TRUE(tail.eof || tail.closed);
    EXPECT_TRUE(tail.plain.empty());
    ::close(fd);
}

// A real HTTP exchange to a domain target, without global padding (sing-box's
// default): the request goes out with the header, the 1.2 MB answer comes
// back and the server's close ends the stream with an end chunk.
TEST_P(VmessV2ray, HttpGetThroughDomainTarget) {
    // The temporary vector lives until the end of this full expression, so its data is still valid
    // while the string copies it.
    const std::string body(reinterpret_cast<const char*>(pattern(1200000, 4).data()), 1200000);
    httplib::Server http;
    http.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    int httpPort = http.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections queue until the loop runs.
    std::jthread serving([&] { http.listen_after_bind(); });

    vmess::SessionOptions noPadding;
    noPadding.globalPadding = false;
    vmess::ClientSession s(*vmess::Uuid::parse(kUserId), GetParam(), vmess::Command::Tcp,
                           *vmess::Address::domainName("localhost", static_cast<uint16_t>(httpPort)), noPadding);
    int fd = connectTo(v2ray.port());
    ASSERT_GE(fd, 0);
    // "Connection: close" makes the server close after its answer. On a connection kept open, the
    // end of the stream that receive() waits for would not come with the answer.
    std::string get = "GET /big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    Bytes out;
    s.writeRequestHeader(out);
    s.encode(reinterpret_cast<const uint8_t*>(get.data()), get.size(), out);
    ASSERT_TRUE(sendAll(fd, out));

    Received r = receive(fd, s, 0, true);
    ::close(fd);
    // Stopping comes before the assertions: a failed one returns from the test, and the serving
    // thread's destructor would then wait for a listen loop that nobody had ended.
    http.stop();
    ASSERT_EQ(r.status, vmess::Status::Ok) << vmess::statusText(r.status) << "\n" << v2ray.log();
    EXPECT_TRUE(r.eof);
    std::string text(r.plain.begin(), r.plain.end());
    ASSERT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text.substr(0, 200) << "\n" << v2ray.log();
    size_t split = text.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // Compared as a bool, so a mismatch does not print two strings of 1.2 MB.
    EXPECT_TRUE(text.substr(split + 4) == body);
}

// v2ray drops a request made for another user without answering.
TEST_P(VmessV2ray, UnknownUserGetsNoResponse) {
    TcpServer server(echo);
    // This id is well formed but is not the single client in v2ray's configuration, so only the
    // user lookup can turn the request down.
    vmess::ClientSession s(*vmess::Uuid::parse("0a9f3e04-1c8e-4b5e-9a43-2f3d1b7c8e55"), GetParam(),
                           vmess::Command::Tcp,
                           vmess::Address::ipv4({127, 0, 0, 1}, static_cast<uint16_t>(server.port())));
    int fd = connectTo(v2ray.port());
    ASSERT_GE(fd, 0);
    Bytes out;
    s.writeRequestHeader(out);
    Bytes hello = {'h', 'i'};
    s.encode(hello.data(), hello.size(), out);
    ASSERT_TRUE(sendAll(fd, out));
    ::shutdown(fd, SHUT_WR);
    Received r = receive(fd, s, 1, false);
    ::close(fd);
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.plain.empty());
}

// Each datagram travels as one chunk and comes back as one.
TEST_P(VmessV2ray, UdpDatagramsKeepTheirBoundaries) {
    UdpEcho echoServer;
    vmess::ClientSession s(*vmess::Uuid::parse(kUserId), GetParam(), vmess::Command::Udp,
                           vmess::Address::ipv4({127, 0, 0, 1}, echoServer.port()));
    // All three go out in one TCP write, so only the chunk framing can tell them apart again. The
    // different seeds also reveal a swapped order.
    const std::vector<Bytes> datagrams = {pattern(1, 1), pattern(700, 2), pattern(1400, 3)};
    int fd = connectTo(v2ray.port());
    ASSERT_GE(fd, 0);
    Bytes out;
    s.writeRequestHeader(out);
    for (const Bytes& d : datagrams) ASSERT_TRUE(s.encodePacket(d.data(), d.size(), out));
    ASSERT_TRUE(sendAll(fd, out));

    Bytes plain, buf(4096);
    std::vector<size_t> ends;
    bool eof = false;
    while (ends.size() < datagrams.size()) {
        ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
        ASSERT_GT(k, 0) << "after " << ends.size() << " datagrams\n" << v2ray.log();
        // `ends` collects the offset in `plain` at which each datagram stops. For sizes 1, 700 and
        // 1400 these are 1, 701 and 2101, and the loop below cuts `plain` at them.
        ASSERT_EQ(s.decode(buf.data(), static_cast<size_t>(k), plain, eof, &ends), vmess::Status::Ok);
    }
    ::close(fd);
    size_t from = 0;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        EXPECT_EQ(Bytes(plain.begin() + static_cast<long>(from), plain.begin() + static_cast<long>(ends[i])),
                  datagrams[i]);
        from = ends[i];
    }
}

// The last argument names each run after its cipher. A further value needs a name of its own here,
// because googletest rejects duplicate parameter names.
INSTANTIATE_TEST_SUITE_P(Securities, VmessV2ray,
                         testing::Values(vmess::Security::Aes128Gcm, vmess::Security::Chacha20Poly1305),
                         [](const testing::TestParamInfo<vmess::Security>& p) {
                             return p.param == vmess::Security::Aes128Gcm ? std::string("Aes128Gcm")
                                                                             : std::string("Chacha20Poly1305");
                         });

}  // namespace
