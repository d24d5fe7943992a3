#include "single/instance.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "utils/ports.h"
#include "utils/strings.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
static void closeSocket(socket_t s) { closesocket(s); }
static int lastSocketError() { return WSAGetLastError(); }
static int pollSockets(WSAPOLLFD* fds, ULONG n, int timeoutMs) { return WSAPoll(fds, n, timeoutMs); }
using pollfd_t = WSAPOLLFD;
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
using socket_t = int;
static constexpr socket_t INVALID_SOCKET = -1;
static void closeSocket(socket_t s) { ::close(s); }
static int lastSocketError() { return errno; }
static int pollSockets(pollfd* fds, nfds_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }
using pollfd_t = pollfd;
#endif

namespace single {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSignal[] = "show\n";
// What the listener says to every line: the proof that Tunvora holds the endpoint.
constexpr char kAnswer[] = "tunvora\n";
// How long a start waits for that answer.
constexpr auto kAnswerDeadline = 2s;
constexpr size_t kReadBuffer = 4096;
// Connections served at once; more wait in the listen backlog.
constexpr int kHandlers = 4;
// A client that has not sent its line by then is dropped, freeing its handler.
constexpr auto kReadDeadline = 2s;
// After an accept error that may pass (out of descriptors or memory).
constexpr auto kRetryPause = 100ms;

#ifdef _WIN32
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}
#endif

uint32_t fnv1a(std::string_view key) {
    uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Where the instance listens: a loopback port on Windows, a Unix socket elsewhere.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    std::string path;  // the Unix socket's; empty for a port
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

std::optional<Endpoint> endpointFor(std::string_view key) {
    Endpoint e;
#ifdef _WIN32
    sockaddr_in a = loopback(portNumberFor(key));
    std::memcpy(&e.addr, &a, sizeof a);
    e.len = sizeof a;
#else
    e.path = socketPathFor(key);
    sockaddr_un a{};
    if (e.path.empty() || e.path.size() >= sizeof a.sun_path) return std::nullopt;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, e.path.c_str(), e.path.size() + 1);
    std::memcpy(&e.addr, &a, sizeof a);
    e.len = sizeof a;
#endif
    return e;
}

// Every descriptor is close-on-exec: a child started while the listener runs
// must not keep the endpoint, or later starts would signal the orphan.
socket_t streamSocket() {
#ifdef _WIN32
    utils::StartWinsock();
    return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
#else
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

void sendText(socket_t s, std::string_view text) {
#ifdef MSG_NOSIGNAL
    (void)::send(s, text.data(), static_cast<int>(text.size()), MSG_NOSIGNAL);
#else
    (void)::send(s, text.data(), static_cast<int>(text.size()), 0);
#endif
}

#ifndef _WIN32
// Only this user's processes are served, whatever the folder's rights say.
bool peerIsUs(socket_t s) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Connects, says line and waits for the listener's answer: true only when a
// process of this user answered as Tunvora.
bool answersAsTunvora(const Endpoint& ep, std::string_view line) {
    socket_t s = streamSocket();
    if (s == INVALID_SOCKET) return false;
    bool ok = false;
    if (::connect(s, ep.sa(), ep.len) == 0 && peerIsUs(s)) {
        sendText(s, line);
        std::string got;
        auto deadline = Clock::now() + kAnswerDeadline;
        char buf[64];
        while (got.size() < sizeof kAnswer && got.find('\n') == std::string::npos) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd p{s, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            ssize_t r = ::recv(s, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        ok = got.starts_with(kAnswer);
    }
    closeSocket(s);
    return ok;
}
#endif

socket_t acceptClient(socket_t ls) {
#ifdef _WIN32
    socket_t c = ::accept(ls, nullptr, nullptr);
    if (c != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return c;
#else
    return ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

bool setNonBlocking(socket_t s) {
#ifdef _WIN32
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
#else
    int fl = ::fcntl(s, F_GETFL);
    return fl >= 0 && ::fcntl(s, F_SETFL, fl | O_NONBLOCK) == 0;
#endif
}

bool wouldBlock(int e) {
#ifdef _WIN32
    return e == WSAEWOULDBLOCK || e == WSAEINTR;
#else
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
#endif
}

// Accept errors that say nothing about the listening socket itself: running
// out of descriptors or memory, or a connection that failed before it was taken.
bool transient(int e) {
#ifdef _WIN32
    return e == WSAEMFILE || e == WSAENOBUFS || e == WSAECONNRESET || e == WSAENETDOWN;
#else
    switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EPERM:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH: case ETIMEDOUT:
        return true;
    default:
        return false;
    }
#endif
}

// Wakes every thread waiting on the listener when it stops: once signalled it
// stays readable. A pipe on POSIX; WSAPoll only takes sockets, so a loopback
// datagram socket that sends to itself on Windows.
class Waker {
public:
    Waker() {
#ifdef _WIN32
        utils::StartWinsock();
        s_ = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
        sockaddr_in a = loopback(0);
        int len = sizeof a;
        if (s_ == INVALID_SOCKET || ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s_, reinterpret_cast<sockaddr*>(&self_), &len) != 0)
            reset();
#else
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            r_ = fds[0];
            w_ = fds[1];
        }
#endif
    }
    ~Waker() { reset(); }
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool ok() const { return fd() != INVALID_SOCKET; }
    socket_t fd() const {
#ifdef _WIN32
        return s_;
#else
        return r_;
#endif
    }
    // Waits up to d; true when the waker fired (or waiting failed).
    bool waitFor(std::chrono::milliseconds d) const {
        pollfd_t p{};
        p.fd = fd();
        p.events = POLLIN;
        int n;
        while ((n = pollSockets(&p, 1, static_cast<int>(d.count()))) < 0 && wouldBlock(lastSocketError())) {
        }
        return n != 0;
    }
    void signal() {
#ifdef _WIN32
        (void)::sendto(s_, "x", 1, 0, reinterpret_cast<const sockaddr*>(&self_), sizeof self_);
#else
        (void)!::write(w_, "x", 1);
#endif
    }

private:
    void reset() {
#ifdef _WIN32
        if (s_ != INVALID_SOCKET) closeSocket(s_);
        s_ = INVALID_SOCKET;
#else
        if (r_ >= 0) ::close(r_);
        if (w_ >= 0) ::close(w_);
        r_ = w_ = -1;
#endif
    }
#ifdef _WIN32
    socket_t s_ = INVALID_SOCKET;
    sockaddr_in self_{};
#else
    int r_ = -1, w_ = -1;
#endif
};

enum class Wait { Ready, TimedOut, Stopped };

// Waits until s is readable, the timeout passes (-1: none) or the waker fires.
Wait waitReadable(socket_t s, const Waker& wake, int timeoutMs) {
    pollfd_t fds[2]{};
    fds[0].fd = s;
    fds[0].events = POLLIN;
    fds[1].fd = wake.fd();
    fds[1].events = POLLIN;
    for (;;) {
        int n = pollSockets(fds, 2, timeoutMs);
        if (n < 0 && wouldBlock(lastSocketError())) continue;
        if (n < 0 || fds[1].revents != 0) return Wait::Stopped;
        if (n == 0) return Wait::TimedOut;
        return Wait::Ready;
    }
}

// Reads up to and including the first line feed, or to the end of the stream.
// Nothing when the deadline passes first or the listener stops.
std::optional<std::string> readLine(socket_t s, const Waker& wake, Clock::time_point deadline) {
    std::string line;
    char buf[kReadBuffer];
    while (line.size() < kReadBuffer) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (waitReadable(s, wake, static_cast<int>(left.count())) != Wait::Ready) return std::nullopt;
        long n = ::recv(s, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) break;
        size_t take = static_cast<size_t>(n);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] == '\n') {
                take = i + 1;
                break;
            }
        }
        n = ::recv(s, buf, static_cast<int>(take), 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        if (line.back() == '\n') break;
    }
    return line;
}

}  // namespace

struct Listener::State {
    socket_t listen = INVALID_SOCKET;
    Waker wake;
    std::function<void()> onShow;
    std::vector<std::thread> handlers;
    std::string path;  // the socket file we made, removed when we stop
    unsigned long long inode = 0;

    ~State() {
        wake.signal();
        for (auto& t : handlers)
            if (t.joinable()) t.join();
        if (listen != INVALID_SOCKET) closeSocket(listen);
#ifndef _WIN32
        // Only our own file: a later instance may have put its socket there.
        struct stat st{};
        if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(path.c_str());
#endif
    }

    // One handler: takes a connection, reads its line, acts, and takes the next.
    void serve() {
        for (;;) {
            if (waitReadable(listen, wake, -1) == Wait::Stopped) return;
            socket_t c = acceptClient(listen);
            if (c == INVALID_SOCKET) {
                int e = lastSocketError();
                if (wouldBlock(e)) continue;  // another handler took it
                if (!transient(e)) return;
                // The connection stays queued; try again once resources may be back.
                if (wake.waitFor(kRetryPause)) return;
                continue;
            }
#ifndef _WIN32
            if (!peerIsUs(c)) {
                closeSocket(c);
                continue;
            }
#endif
            std::optional<std::string> line = readLine(c, wake, Clock::now() + kReadDeadline);
            if (line && !line->empty()) sendText(c, kAnswer);
            if (line && isShowSignal(*line) && onShow) onShow();
            closeSocket(c);
        }
    }
};

Listener::Listener() = default;
Listener::Listener(std::unique_ptr<State> s) : state_(std::move(s)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

int portNumberFor(std::string_view key) { return 30000 + static_cast<int>(fnv1a(key) % 20000u); }

#ifndef _WIN32
std::string socketPathFor(std::string_view key) {
    const uid_t uid = ::geteuid();
    auto privateFolder = [uid](const std::string& d) {
        struct stat st{};
        return ::lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
    };
    const std::string name = utils::sprintf("/tunvora-instance-%08x.sock", fnv1a(key));
    constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && privateFolder(runtime) && std::strlen(runtime) + name.size() <= kMaxPath)
        return runtime + name;
    std::string own = utils::sprintf("/tmp/tunvora-%u", static_cast<unsigned>(uid));
    (void)::mkdir(own.c_str(), 0700);  // an existing one is checked below like any other
    if (privateFolder(own)) return own + name;
    return {};
}
#endif

std::string portFor(std::string_view key) { return utils::sprintf("127.0.0.1:%d", portNumberFor(key)); }

bool isShowSignal(std::string_view text) { return utils::toLower(utils::trimSpace(text)) == "show"; }

bool EnsureOrSignal(std::string_view key) {
    auto ep = endpointFor(key);
    if (!ep) return true;
#ifdef _WIN32
    socket_t s = streamSocket();
    if (s == INVALID_SOCKET) return true;
    if (::connect(s, ep->sa(), ep->len) != 0) {
        closeSocket(s);
        return true;
    }
    sendText(s, kSignal);
    closeSocket(s);
    return false;
#else
    // Whatever holds the socket without answering as Tunvora is not a reason to
    // stay away: the listener takes the endpoint over.
    return !answersAsTunvora(*ep, kSignal);
#endif
}

Listener StartListener(std::string_view key, std::function<void()> onShow) {
    auto st = std::make_unique<Listener::State>();
    if (!st->wake.ok()) return {};
    auto ep = endpointFor(key);
    if (!ep) return {};
    st->listen = streamSocket();
    if (st->listen == INVALID_SOCKET) return {};
#ifdef _WIN32
    // Nobody else may bind the port beside us with SO_REUSEADDR and take the signals.
    BOOL one = TRUE;
    ::setsockopt(st->listen, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(st->listen, ep->sa(), ep->len) != 0) return {};
#else
    if (::bind(st->listen, ep->sa(), ep->len) != 0) {
        // A running instance keeps it; a file left by a crash, or a socket
        // that does not answer as Tunvora, is replaced.
        if (errno != EADDRINUSE || answersAsTunvora(*ep, "ping\n")) return {};
        ::unlink(ep->path.c_str());
        if (::bind(st->listen, ep->sa(), ep->len) != 0) return {};
    }
    ::chmod(ep->path.c_str(), 0600);
    struct stat made{};
    if (::lstat(ep->path.c_str(), &made) == 0) {
        st->path = ep->path;
        st->inode = made.st_ino;
    }
#endif
    // Non-blocking: the handlers all wait on the socket and only one wins each connection.
    if (::listen(st->listen, 16) != 0 || !setNonBlocking(st->listen)) return {};
    st->onShow = std::move(onShow);
    for (int i = 0; i < kHandlers; ++i) st->handlers.emplace_back([s = st.get()] { s->serve(); });
    return Listener(std::move(st));
}

}  // namespace single
