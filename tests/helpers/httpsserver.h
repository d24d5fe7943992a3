#pragma once
// HttpServer's TLS twin: a cpp-httplib SSLServer on a free loopback port with
// a certificate from a TestCA. Handlers go on `server` before start().

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "testca.h"

namespace testutil {

class HttpsServer {
public:
    httplib::SSLServer server;

    explicit HttpsServer(const TestCA& ca) : server(ca.certFile.c_str(), ca.keyFile.c_str()) {
        if (!server.is_valid()) throw std::runtime_error("httpsserver: certificate or key not usable");
    }
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    void start() {
        port_ = server.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("httpsserver: bind");
        thread_ = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        if (thread_.joinable()) {
            server.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testutil
