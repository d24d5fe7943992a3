// The local listeners' protocol handling, with the direct outbound so that
// only the core is under test.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <httplib.h>

#include "core_harness.h"
#include "v2ray.h"

using coretest::CoreProcess;
using coretest::HttpSink;
using nlohmann::ordered_json;
using testutil::FreePort;

namespace {

// A blocking loopback client with a generous receive timeout.
class Client {
public:
    // The receive timeout of ten seconds turns a core that never answers into a failed expectation
    // instead of a hanging test.
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Ends only the sending direction: the peer reads end of stream while answers can still be
    // received.
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
    void recvTimeout(int seconds) {
        timeval tv{seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // MSG_NOSIGNAL makes a connection closed by the core show up as a failed assertion rather than
    // a SIGPIPE that ends the test program. ASSERT_EQ returns from this method only, so the
    // calling test goes on.
    void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Up to n bytes; fewer only at end of stream or timeout.
    std::string recv(std::size_t n) {
        std::string out;
        char buf[4096];
        while (out.size() < n) {
            // Never asks for more than is still missing, so bytes of a following answer stay in
            // the socket for the next call.
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (r <= 0) break;
            out.append(buf, static_cast<std::size_t>(r));
        }
        return out;
    }
    // One HTTP response framed by Content-Length: status line and body.
    std::pair<std::string, std::string> response() {
        std::string head;
        // The head is read byte by byte so that nothing behind the blank line is consumed.
        // Together with the exact body length this lets several answers on one connection be read
        // by successive calls. If the stream ends or times out inside the head, both strings come
        // back empty.
        while (head.find("\r\n\r\n") == std::string::npos) {
            std::string c = recv(1);
            if (c.empty()) return {};
            head += c;
        }
        auto cl = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul() stops at the carriage return. The
        // search is case-sensitive, and without the header the body counts as empty.
        std::size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
        return {head.substr(0, head.find("\r\n")), recv(len)};
    }

private:
    int fd_;
    bool connected_ = false;
};

// Builds protocol messages that contain zero bytes, at which a string made from a plain literal
// would end.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// The member order is needed: both ports are chosen before core is initialised, because the lambda
// that builds the document reads them through this. Once constructed, the core has answered on
// both listeners.
struct DirectCore {
    int socks = FreePort(), http = FreePort();
    CoreProcess core{[this] {
                         ordered_json doc;
                         doc["log"] = {{"level", "debug"}};
                         doc["inbounds"] = ordered_json::array(
                             {{{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", socks}, {"tag", "socks-in"}},
                              {{"type", "http"}, {"listen", "127.0.0.1"}, {"listen_port", http}, {"tag", "http-in"}}});
                         doc["outbounds"] = ordered_json::array(
                             {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "block"}, {"tag", "block"}}});
                         // Only blocked.test goes to the block outbound, which the refusal test
                         // uses; other targets take the direct outbound, which stands first.
                         doc["route"] = {{"rules", ordered_json::array({{{"domain", {"blocked.test"}},
                                                                           {"outbound", "block"}}})}};
                         return doc;
                     }(),
                     {socks, http}};
};

TEST(CoreInbounds, HttpProxyKeepAliveAcrossRequestsAndHosts) {
    HttpSink a(1024), b(1024);
    DirectCore d;
    Client c(d.http);
    ASSERT_TRUE(c.connected());
    std::string hostA = "127.0.0.1:" + std::to_string(a.port());
    // Connection names X-Private, which makes that header apply to this hop only, like the two
    // Proxy- headers. /headers returns the names that reached the server, so the checks below see
    // what the core passed on.
    c.send("GET http://" + hostA + "/headers HTTP/1.1\r\nHost: " + hostA +
           "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Private\r\nX-Private: 1\r\n"
           "Proxy-Authorization: Basic eDp5\r\nX-Kept: yes\r\n\r\n");
    auto [status, names] = c.response();
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(names.find("X-Kept"), std::string::npos) << names;
    for (const char* gone : {"Proxy-Connection", "X-Private", "Proxy-Authorization"})
        EXPECT_EQ(names.find(gone), std::string::npos) << gone << " in\n" << names;

    // Same connection: a request with a body to the same host...
    std::string body(100000, 'b');
    // 100000 bytes take many reads on each side, so the core has to track the body's length to
    // know where the next request starts.
    c.send("POST http://" + hostA + "/echo HTTP/1.1\r\nHost: " + hostA +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto echo = c.response();
    EXPECT_EQ(echo.first, "HTTP/1.1 200 OK");
    EXPECT_EQ(echo.second, body);

    // ...then one to another host.
    std::string hostB = "127.0.0.1:" + std::to_string(b.port());
    // The client's connection stays the same, but the target is now the second server, so the core
    // has to follow the host of each request and not that of the first.
    c.send("GET http://" + hostB + "/page HTTP/1.1\r\nHost: " + hostB + "\r\n\r\n");
    auto page = c.response();
    EXPECT_EQ(page.first, "HTTP/1.1 200 OK");
    EXPECT_EQ(page.second, HttpSink::kPage);
}

TEST(CoreInbounds, HttpProxyPassesChunkedUploads) {
    HttpSink sink(1024);
    DirectCore d;
    Client c(d.http);
    std::string host = "127.0.0.1:" + std::to_string(sink.port());
    // Two chunks, 5 bytes of "hello" and 6 of " world", then the zero chunk that ends the body:
    // the echo holds 11 bytes. To accept the GET that follows on this connection, the core has to
    // recognise that end.
    c.send("POST http://" + host + "/echo HTTP/1.1\r\nHost: " + host +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    auto r = c.response();
    EXPECT_EQ(r.first, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.second, "hello world");
    // The connection carries on to the same host.
    c.send("GET http://" + host + "/page HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(c.response().second, HttpSink::kPage);
}

TEST(CoreInbounds, MalformedPipelinedRequestIsAnsweredAfterThePendingResponse) {
    const uint64_t size = 4 << 20;  // more than the socket buffers hold: the core is mid-write
    HttpSink sink(size);
    DirectCore d;
    Client c(d.http);
    std::string host = "127.0.0.1:" + std::to_string(sink.port());
    // The server ends the stream after its answer: the core's cue that the 400 may follow.
    c.send("GET http://" + host + "/big HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\nBAD\r\n\r\n");
    // While the client does not read, the large answer backs up in the core, which already has the
    // malformed request at hand. A 400 written too early would land inside the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Asks for more than the body and the two heads should need, so reading goes on until the core
    // closes the connection.
    std::string all = c.recv(size + 4096);
    auto bodyAt = all.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << all.substr(0, 200);
    // rfind() with position 0 can match only at the very start, so nothing may precede the first
    // answer.
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << all.substr(0, 200);
    bodyAt += 4;
    ASSERT_GE(all.size(), bodyAt + size);
    bool intact = true;
    for (uint64_t i = 0; i < size && intact; ++i) intact = static_cast<uint8_t>(all[bodyAt + i]) == coretest::BigByte(i);
    EXPECT_TRUE(intact) << "the body came through unmixed";
    // Everything after the body has to be exactly one 400, with no stray bytes before or after it.
    EXPECT_EQ(all.substr(bodyAt + size), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// Answers only once the request side has ended: an HTTP reply whose body is
// the number of bytes it read before end of stream.
class AnswerAfterEOF {
public:
    AnswerAfterEOF() : fd_(coretest::ListenLoopback(port_)) {
        thread_ = std::thread([this] {
            // Two connections, one for each listener the test goes through.
            for (int i = 0; i < 2; ++i) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::size_t total = 0;
                char buf[4096];
                // The loop ends only at end of stream or on an error, so the client gets no answer
                // unless the core passes its half-close on.
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
                std::string body = std::to_string(total);
                std::string r = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // On Linux, shutdown() makes a blocked accept() fail. The thread then returns even if fewer
    // than two connections came, and join() can finish.
    ~AnswerAfterEOF() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    int port_ = 0;  // before fd_: the listener fills it in
    int fd_;
    std::thread thread_;
};

TEST(CoreInbounds, HalfCloseReachesTheServerAndTheAnswerComesBack) {
    AnswerAfterEOF server;
    DirectCore d;
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    {
        Client c(d.http);
        c.send("GET http://" + host + "/ HTTP/1.0\r\n\r\n");
        c.shutdownWrite();
        auto r = c.response();
        EXPECT_EQ(r.first, "HTTP/1.0 200 OK");
        // The server counts the request as the core forwards it: the absolute URL cut down to the
        // path, and a Host header added that the client never sent. With a five-digit port that is
        // 41 bytes.
        EXPECT_EQ(r.second, std::to_string(std::string("GET / HTTP/1.0\r\nHost: " + host + "\r\n\r\n").size()));
    }
    {
        Client c(d.socks);
        // SOCKS5 greeting: version 5, one method offered, 0 for no authentication. The two bytes
        // read next are the core's choice.
        c.send(bytes({5, 1, 0}));
        c.recv(2);
        // CONNECT (1) to an IPv4 address (1), with the port's high byte first: port 8080 is sent
        // as 31, 144.
        c.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, server.port() >> 8, server.port() & 0xff}));
        // The reply has to be read off completely, or its bytes would be taken for the start of
        // the server's answer.
        EXPECT_EQ(c.recv(10).size(), 10u);
        c.send("hello");
        c.shutdownWrite();
        // The answer counts the five bytes of "hello": the SOCKS handshake itself must not reach
        // the server.
        EXPECT_EQ(c.response().second, "5");
    }
}

// Answers each request on a connection with `body` after `delay`, keeping the
// connection open until its client ends it.
class DelayedAnswer {
public:
    DelayedAnswer(std::string body, std::chrono::milliseconds delay) : fd_(coretest::ListenLoopback(port_)) {
        // body and delay are captured by value because the thread outlives the constructor's
        // parameters.
        thread_ = std::thread([this, body, delay] {
            // Connections are served one after another: the next is accepted only when the current
            // client has ended.
            for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
                std::string in;
                char buf[4096];
                for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                    in.append(buf, static_cast<std::size_t>(n));
                    // One read can bring several requests or part of one. Complete heads are
                    // answered and removed in order, and a rest without a blank line stays in the
                    // buffer. Requests with a body would be miscounted, so tests send only bare
                    // heads here.
                    for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos; in.erase(0, end + 4)) {
                        std::this_thread::sleep_for(delay);
                        std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                    }
                }
                ::close(c);
            }
        });
    }
    // The thread may still be reading from an open connection, and join() returns only once that
    // has ended. Tests therefore declare the core and the client after this object, so that they
    // are destroyed first.
    ~DelayedAnswer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;  // before fd_: the listener fills it in
    int fd_;
    std::thread thread_;
};

// Requests sent back to back: each answer comes in its request's place.
TEST(CoreInbounds, PipelinedRequestsToTwoHostsGetTheirOwnAnswersInOrder) {
    DelayedAnswer slow("answer from A", std::chrono::milliseconds(500));
    DelayedAnswer fast("answer from B", std::chrono::milliseconds(0));
    DirectCore d;
    Client c(d.http);
    auto get = [](const std::string& host) { return "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
    // All three requests leave in one write. B answers at once and A after 500 ms, so B's answer
    // is ready first and the core has to hold it back until A's has been delivered.
    c.send(get(slow.host()) + get(fast.host()) + get(slow.host()));
    EXPECT_EQ(c.response().second, "answer from A");
    EXPECT_EQ(c.response().second, "answer from B");
    EXPECT_EQ(c.response().second, "answer from A");
}

// The shorter limit for a client that has finished sending applies at once,
// not after the limit the connection was armed with (the idle one).
TEST(CoreInbounds, HalfClosedClientOnASilentUpstreamIsClosedAfterTheShortLimit) {
    // Connections complete in the backlog and are never answered.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind() picks a free port, which getsockname() reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(silent, 8);
    int port = ntohs(a.sin_port);
    DirectCore d;
    Client socks(d.socks), http(d.http);
    socks.send(bytes({5, 1, 0}));
    socks.recv(2);
    socks.send(bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff}));
    // The kernel completes the connection without an accept(), so the core reports success
    // although nobody will ever answer.
    EXPECT_EQ(socks.recv(10).size(), 10u);
    socks.send("hello");
    std::string host = "127.0.0.1:" + std::to_string(port);
    http.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    // Gives both connections time to settle under their earlier limit, so that the half-close has
    // to shorten one that is already running.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    socks.shutdownWrite();
    http.shutdownWrite();
    auto halfClosed = std::chrono::steady_clock::now();
    // Both clients are timed from the same half-close. The second is read only after the first has
    // closed, but its limit was running meanwhile, so the same bounds hold for it.
    for (Client* c : {&socks, &http}) {
        // recv() returns an empty string on a timeout too. With 40 seconds, well above the upper
        // bound, a connection that is never closed fails the check on 13 seconds instead of
        // passing as closed.
        c->recvTimeout(40);
        EXPECT_EQ(c->recv(1), "") << "closed with no answer";
        auto after = std::chrono::steady_clock::now() - halfClosed;
        EXPECT_GT(after, std::chrono::seconds(8));
        EXPECT_LT(after, std::chrono::seconds(13));
    }
    ::close(silent);
}

// Heads that cannot be framed safely, or will never end, get a 400 at once
// and nothing is dialled.
TEST(CoreInbounds, UnframeableHttpRequestsGet400WithoutADial) {
    // Non-blocking, so that the accept() at the end returns at once when no connection is waiting.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(listener, 8);
    std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string line = "POST http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
    DirectCore d;
    // In turn: both a length and chunked encoding, two different lengths, a request line without a
    // version or an end to the head, and bare line feeds in place of CRLF.
    for (const std::string& req : {line + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                                   line + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                                   std::string("GET /\r\n"),
                                   "GET http://" + host + "/ HTTP/1.1\nHost: " + host + "\n\n"}) {
        Client c(d.http);
        // Three seconds bound the wait. The third request never completes its head, so it passes
        // only if the core answers without waiting for the rest.
        c.recvTimeout(3);
        c.send(req);
        EXPECT_EQ(c.response().first, "HTTP/1.1 400 Bad Request") << req;
    }
    // Checked once after all four requests: a single dial would still be waiting in the backlog.
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a refused request was dialled";
    ::close(listener);
}

TEST(CoreInbounds, SocksTargetsByNameAndIPv6) {
    HttpSink v4(1024);
    httplib::Server v6srv;
    v6srv.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("six", "text/plain"); });
    int v6port = v6srv.bind_to_any_port("::1");
    // Stops the test where ::1 cannot be bound. This has to come before the thread starts, since
    // returning with an unjoined std::thread ends the program; after that point the test uses only
    // EXPECT checks.
    ASSERT_GT(v6port, 0);
    std::thread t([&] { v6srv.listen_after_bind(); });
    DirectCore d;
    auto byName = coretest::Fetch("http://localhost:" + std::to_string(v4.port()) + "/page", coretest::Via::Socks5, d.socks);
    EXPECT_EQ(byName.body, HttpSink::kPage) << byName.error;
    auto six = coretest::Fetch("http://[::1]:" + std::to_string(v6port) + "/page", coretest::Via::Socks5, d.socks);
    EXPECT_EQ(six.body, "six") << six.error;
    // Here the address arrives in brackets inside the request's URL, which the HTTP listener has
    // to parse itself.
    auto sixHttp = coretest::Fetch("http://[::1]:" + std::to_string(v6port) + "/page", coretest::Via::HttpProxy, d.http);
    EXPECT_EQ(sixHttp.body, "six") << sixHttp.error;
    v6srv.stop();
    t.join();
}

TEST(CoreInbounds, SocksRefusalsGetProperReplies) {
    DirectCore d;
    {
        Client c(d.socks);  // UDP ASSOCIATE
        c.send(bytes({5, 1, 0}));
        EXPECT_EQ(c.recv(2), bytes({5, 0}));
        // Command 3 asks for UDP ASSOCIATE; the expected code 7 means that the command is not
        // supported.
        c.send(bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
        auto reply = c.recv(10);
        ASSERT_EQ(reply.size(), 10u);
        EXPECT_EQ(reply[1], 7);
        EXPECT_EQ(c.recv(1), "");  // then closed
    }
    {
        Client c(d.socks);  // only username/password offered
        c.send(bytes({5, 1, 2}));
        // 0xff says that none of the offered methods is acceptable. No request can follow, so the
        // core closes.
        EXPECT_EQ(c.recv(2), bytes({5, 0xff}));
        EXPECT_EQ(c.recv(1), "");
    }
    {
        Client c(d.socks);  // SOCKS4 BIND
        // Version 4, command 2 (BIND), port 80 in two bytes, the address, and an empty user name
        // ended by the zero. A SOCKS4 reply has 8 bytes, and code 91 is a refusal.
        c.send(bytes({4, 2, 0, 80, 127, 0, 0, 1, 0}));
        auto reply = c.recv(8);
        ASSERT_EQ(reply.size(), 8u);
        EXPECT_EQ(reply[1], 91);
    }
    {
        Client c(d.socks);  // not SOCKS at all
        // The first byte is neither 4 nor 5, so there is no SOCKS version to answer in, and the
        // core closes without a reply.
        c.send("\x16\x03\x01 hello");
        EXPECT_EQ(c.recv(1), "");
    }
    {
        Client c(d.socks);  // routed to the block outbound
        c.send(bytes({5, 1, 0}));
        c.recv(2);
        // Address type 3 is a name preceded by its length: 12 bytes for "blocked.test", then port
        // 80. The name reaches the core as text, so the domain rule can match it.
        c.send(bytes({5, 1, 0, 3, 12}) + "blocked.test" + bytes({0, 80}));
        auto reply = c.recv(10);
        ASSERT_EQ(reply.size(), 10u);
        // Code 2 means that the rules forbid the connection, unlike a target that cannot be
        // reached.
        EXPECT_EQ(reply[1], 2);
    }
    {
        Client c(d.http);
        // The same rule seen through the other listener: a blocked target is a 403, while the
        // failed dial below is a 502.
        c.send("GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
        EXPECT_EQ(c.response().first, "HTTP/1.1 403 Forbidden");
    }
    {
        Client c(d.http);  // nothing listens on the port: 502, and the core carries on
        int closed = FreePort();
        c.send("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.response().first, "HTTP/1.1 502 Bad Gateway");
    }
    EXPECT_NE(d.core.log().find("UDP ASSOCIATE is not supported"), std::string::npos) << d.core.log();
}

}  // namespace

// The loopback listeners serve this user only: a program of another local
// user (uid 65534) is closed on at once, before a byte is read, while ours
// goes through as before.
TEST(CoreInbounds, AnotherLocalUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    HttpSink sink(1024);
    DirectCore d;
    std::string host = "127.0.0.1:" + std::to_string(sink.port());
    std::string request = "GET http://" + host + "/page HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    for (int port : {d.http, d.socks}) {
        // Changing the user cannot be undone in the test process itself, so a child makes the
        // connection and reports the outcome through its exit status.
        pid_t pid = ::fork();
        if (pid == 0) {
            // The group goes first: once the user id is dropped, the process may no longer change
            // its groups. The child leaves only through _exit(), since returning would run the
            // destructors of its copies of the core and the sink.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
            int s = coretest::ConnectLoopback(port);
            if (s < 0) ::_exit(11);
            timeval tv{10, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
            char b[64];
            // End of stream and a reset both count as refused, because closing a socket that still
            // holds unread request bytes makes Linux send a reset. A timeout gives 13, and any
            // received byte means the request was served.
            ssize_t n = ::recv(s, b, sizeof b, 0);
            ::_exit(n > 0 ? 12 : n == 0 || errno == ECONNRESET ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code to compare, so that case is ruled out first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "port " << port << " (10: no setuid, 11: no connect, 12: served, 13: no close)";
    }
    EXPECT_NE(d.core.log().find("refused a connection of another local user"), std::string::npos) << d.core.log();

    // The parent runs as the user who started the core. Its request must still succeed, which
    // shows that the refusals did not stop the listener.
    Client c(d.http);
    ASSERT_TRUE(c.connected());
    c.send(request);
    EXPECT_EQ(c.response().first, "HTTP/1.1 200 OK");
}
