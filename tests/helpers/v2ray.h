#pragma once
// A v2ray 4.34 server on loopback for tests: one VLESS or VMess inbound with
// a chosen transport (TCP, WebSocket, TCP with the HTTP header disguise) and
// optional TLS, a freedom outbound, its own config in a temporary folder.
// Started by the constructor (throws when it does not come up), killed by
// the destructor.

#include <memory>
#include <string>

#include "testutil.h"

namespace utils {
class Process;
}

namespace testutil {

struct V2RayOptions {
    enum class Protocol { Vless, Vmess };
    enum class Network { Tcp, Ws, HttpHeader };

    Protocol protocol = Protocol::Vless;
    Network network = Network::Tcp;
    std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    std::string path = "/ws";  // WebSocket path, or the HTTP header's request path
    std::string host;          // HTTP header disguise: the Host header to expect
    // Both set: TLS with this certificate chain and key (PEM files).
    std::string certFile;
    std::string keyFile;
    int port = 0;  // 0: a free port
};

// The server config v2ray is started with (JSON text); exposed for tests.
std::string V2RayServerConfig(const V2RayOptions& o, int port);

class V2RayServer {
public:
    explicit V2RayServer(V2RayOptions options);
    ~V2RayServer();
    V2RayServer(const V2RayServer&) = delete;
    V2RayServer& operator=(const V2RayServer&) = delete;

    int port() const { return port_; }
    const V2RayOptions& options() const { return options_; }
    // v2ray's own output so far, for failure messages.
    std::string log() const;

private:
    V2RayOptions options_;
    int port_ = 0;
    TempDir dir_;
    std::unique_ptr<utils::Process> proc_;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(int port, int timeoutMs);

}  // namespace testutil
