#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread and
// stopped with the object. Handlers go on `server` before start().
// HttpsServer (httpsserver.h) is the same over TLS.

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace testutil {

template <class Server>
class LoopbackServer {
public:
    Server server;

    template <class... Args>
    explicit LoopbackServer(Args&&... args) : server(std::forward<Args>(args)...) {}
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error(scheme_ + "server: bind");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs; don't hand out a server that can't be stopped.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

protected:
    std::string scheme_ = "http";

private:
    int port_ = 0;
    std::thread thread_;
};

using HttpServer = LoopbackServer<httplib::Server>;

}  // namespace testutil
