#pragma once
// A cpp-httplib server on a free loopback port, running on its own thread and
// stopped with the object: plain HTTP, or HTTPS with a certificate from a
// TestCA. Handlers go on `server` before start().

#include <httplib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testca.h"

namespace testutil {

class HttpServer {
public:
    HttpServer() : HttpServer(std::make_unique<httplib::Server>(), "http") {}
    explicit HttpServer(const TestCA& ca)
        : HttpServer(std::make_unique<httplib::SSLServer>(ca.certFile.c_str(), ca.keyFile.c_str()), "https") {
        if (!server.is_valid()) throw std::runtime_error("httpserver: certificate or key not usable");
    }
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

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

private:
    HttpServer(std::unique_ptr<httplib::Server> impl, std::string scheme)
        : impl_(std::move(impl)), server(*impl_), scheme_(std::move(scheme)) {}

    std::unique_ptr<httplib::Server> impl_;

public:
    httplib::Server& server;

private:
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace testutil
