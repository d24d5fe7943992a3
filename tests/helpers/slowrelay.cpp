#include "slowrelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testutil {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

bool readable(int fd, const std::atomic<bool>& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop) {
        int r = ::poll(&p, 1, 100);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// A listener on a free loopback port; its fd, and its port in *port.
int listenOnLoopback(int* port, const char* who) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(std::string(who) + ": cannot listen");
    }
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

SilentListener::SilentListener() { fd_ = listenOnLoopback(&port_, "silent listener"); }
SilentListener::~SilentListener() { ::close(fd_); }

SlowRelay::SlowRelay(int targetPort, std::chrono::milliseconds delay) : target_(targetPort), delay_(delay) {
    listenFd_ = listenOnLoopback(&port_, "slow relay");
    acceptor_ = std::thread([this] { acceptLoop(); });
}

SlowRelay::~SlowRelay() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
}

void SlowRelay::acceptLoop() {
    while (readable(listenFd_, stop_)) {
        int in = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) continue;
        int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(target_);
        if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(in);
            if (out >= 0) ::close(out);
            continue;
        }
        int one = 1;
        ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        fds_.insert(fds_.end(), {in, out});
        pumps_.emplace_back([this, in, out] { pump(in, out); });
        pumps_.emplace_back([this, in, out] { pump(out, in); });
    }
}

void SlowRelay::pump(int from, int to) {
    char buf[16384];
    while (readable(from, stop_)) {
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::this_thread::sleep_for(delay_);
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) return;
            off += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

}  // namespace testutil
