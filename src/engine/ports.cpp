#include "engine/ports.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "utils/ports.h"

namespace engine {

utils::Result<int> pickFreePort(int port) {
    if (port != 0) return port;
    return utils::PickFreePort();
}

utils::Result<int> pickFree() { return pickFreePort(0); }

bool portFree(int port) {
    if (port <= 0 || port > 65535) return false;
    int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
#ifdef _WIN32
    closesocket(fd);
#else
    ::close(fd);
#endif
    return ok;
}

utils::Result<std::pair<int, int>> ensurePorts(int httpPort, int socksPort) {
    if (!portFree(httpPort)) {
        auto p = pickFree();
        if (!p) return std::unexpected(p.error());
        httpPort = *p;
    }
    // The two listeners can never share a port, even when both were asked for the same one.
    for (int tries = 0; !portFree(socksPort) || socksPort == httpPort; ++tries) {
        auto p = pickFree();
        if (!p) return std::unexpected(p.error());
        socksPort = *p;
        if (tries > 16) break;
    }
    return std::pair{httpPort, socksPort};
}

}  // namespace engine
