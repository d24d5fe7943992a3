#include "utils/ports.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <bcrypt.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "utils/strings.h"

namespace utils {

bool StartWinsock() {
#ifdef _WIN32
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
#else
    return true;
#endif
}

namespace {

void closeSock(int fd) {
#ifdef _WIN32
    closesocket(fd);
#else
    ::close(fd);
#endif
}

// Opens a listener on 127.0.0.1:port (0: any) and closes it again; the port
// it had, or the failure.
Result<int> probeListener(int port) {
#ifdef _WIN32
    StartWinsock();
    int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
#else
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    std::string where = utils::sprintf("listen tcp 127.0.0.1:%d: ", port);
    if (fd < 0) return fail(where + errnoText(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        int e = errno;
        closeSock(fd);
        return fail(where + errnoText(e));
    }
    closeSock(fd);
    return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace

Result<int> PickFreePort() { return probeListener(0); }

bool PortFree(int port) { return port > 0 && port <= 65535 && probeListener(port).has_value(); }

Result<std::string> RandomHex16() {
    unsigned char b[16];
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return fail("random source failed");
#else
    size_t got = 0;
    while (got < sizeof b) {
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("getrandom: " + errnoText(errno));
        }
        got += static_cast<size_t>(n);
    }
#endif
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

}  // namespace utils
