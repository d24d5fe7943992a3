#include "single/instance.h"

#include <cstdint>
#include <memory>
#include <thread>

#include "utils/strings.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
static void closeSocket(socket_t s) { closesocket(s); }
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
static constexpr socket_t INVALID_SOCKET = -1;
static void closeSocket(socket_t s) { ::close(s); }
#endif

namespace single {
namespace {

constexpr char kSignal[] = "show\n";
constexpr size_t kReadBuffer = 4096;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Reads up to and including the first line feed, or to the end of the stream.
std::string readLine(socket_t s) {
    std::string line;
    char buf[kReadBuffer];
    while (line.size() < kReadBuffer) {
        long n = ::recv(s, buf, sizeof buf, MSG_PEEK);
        if (n <= 0) break;
        size_t take = static_cast<size_t>(n);
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] == '\n') {
                take = i + 1;
                break;
            }
        }
        n = ::recv(s, buf, take, 0);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
        if (line.back() == '\n') break;
    }
    return line;
}

}  // namespace

int portNumberFor(std::string_view key) {
    uint32_t h = 2166136261u;
    for (unsigned char c : key) {
        h ^= c;
        h *= 16777619u;
    }
    return 30000 + static_cast<int>(h % 20000u);
}

std::string portFor(std::string_view key) { return utils::sprintf("127.0.0.1:%d", portNumberFor(key)); }

bool isShowSignal(std::string_view text) { return utils::toLower(utils::trimSpace(text)) == "show"; }

bool EnsureOrSignal(std::string_view key) {
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return true;
    sockaddr_in a = loopback(portNumberFor(key));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeSocket(s);
        return true;
    }
#ifdef MSG_NOSIGNAL
    (void)::send(s, kSignal, sizeof kSignal - 1, MSG_NOSIGNAL);
#else
    (void)::send(s, kSignal, sizeof kSignal - 1, 0);
#endif
    closeSocket(s);
    return false;
}

void StartListener(std::string_view key, std::function<void()> onShow) {
    socket_t ls = ::socket(AF_INET, SOCK_STREAM, 0);
    if (ls == INVALID_SOCKET) return;
#ifndef _WIN32
    // Lets a restarted instance bind while old connections sit in TIME_WAIT.
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in a = loopback(portNumberFor(key));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 16) != 0) {
        closeSocket(ls);
        return;
    }
    auto action = std::make_shared<std::function<void()>>(std::move(onShow));
    // Lives for the rest of the process by design: nothing it uses is ever destroyed.
    std::thread([ls, action] {
        for (;;) {
            socket_t c = ::accept(ls, nullptr, nullptr);
            if (c == INVALID_SOCKET) break;
            std::thread([c, action] {
                std::string line = readLine(c);
                if (isShowSignal(line) && *action) (*action)();
                closeSocket(c);
            }).detach();
        }
        closeSocket(ls);
    }).detach();
}

}  // namespace single
