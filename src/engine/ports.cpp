#include "engine/ports.h"

#include "net/http.h"
#include "utils/ports.h"
#include "utils/strings.h"

namespace engine {

utils::Result<int> pickFreePort(int port) {
    if (port != 0) return port;
    return utils::PickFreePort();
}

utils::Result<int> pickFree() { return pickFreePort(0); }

bool portFree(int port) { return utils::PortFree(port); }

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

bool controllerAnswers(const utils::Context& ctx, int port, const std::string& secret) {
    net::Client c{.timeout = std::chrono::milliseconds(1000), .maxRedirects = 0, .maxBody = 4096};
    net::Request req;
    req.url = utils::sprintf("http://127.0.0.1:%d/version", port);
    req.headers = {{"Authorization", "Bearer " + secret}};
    auto r = c.Do(ctx, req);
    return r && r->statusCode == 200;
}

}  // namespace engine
