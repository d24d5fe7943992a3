#include "v2ray.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "utils/process.h"

namespace testutil {

using json = nlohmann::json;

std::string V2RayServerConfig(const V2RayOptions& o, int port) {
    json client = {{"id", o.uuid}};
    json settings;
    if (o.protocol == V2RayOptions::Protocol::Vless) {
        settings = {{"clients", json::array({client})}, {"decryption", "none"}};
    } else {
        client["alterId"] = 0;
        settings = {{"clients", json::array({client})}};
    }
    json stream;
    switch (o.network) {
    case V2RayOptions::Network::Tcp: stream["network"] = "tcp"; break;
    case V2RayOptions::Network::Ws:
        stream["network"] = "ws";
        stream["wsSettings"] = {{"path", o.path}};
        break;
    case V2RayOptions::Network::HttpHeader: {
        stream["network"] = "tcp";
        json request = {{"path", json::array({o.path})}};
        if (!o.host.empty()) request["headers"] = {{"Host", json::array({o.host})}};
        stream["tcpSettings"] = {{"header", {{"type", "http"}, {"request", request}}}};
        break;
    }
    }
    if (!o.certFile.empty()) {
        stream["security"] = "tls";
        stream["tlsSettings"] = {
            {"certificates", json::array({{{"certificateFile", o.certFile}, {"keyFile", o.keyFile}}})}};
    }
    json cfg = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                   {"port", port},
                                   {"protocol", o.protocol == V2RayOptions::Protocol::Vless ? "vless" : "vmess"},
                                   {"settings", settings},
                                   {"streamSettings", stream}}})},
        {"outbounds", json::array({{{"protocol", "freedom"}}})},
    };
    return cfg.dump(2);
}

bool WaitForPort(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

V2RayServer::V2RayServer(V2RayOptions options) : options_(std::move(options)) {
    port_ = options_.port ? options_.port : FreePort();
    std::string cfg = dir_.file("server.json");
    WriteFile(cfg, V2RayServerConfig(options_, port_));
    utils::ProcessOptions po;
    po.output = utils::Output::Discard;
    // Output goes to a file (shown on failure); sh execs, so the pid is v2ray's.
    po.program = "/bin/sh";
    po.args = {"-c", "exec /usr/bin/v2ray -config \"$0\" >\"$1\" 2>&1", cfg, dir_.file("v2ray.log")};
    auto p = utils::Process::start(po);
    if (!p) throw std::runtime_error("start v2ray: " + p.error().message());
    proc_ = std::move(*p);
    if (!WaitForPort(port_, 10000)) {
        proc_->kill();
        proc_->wait();
        throw std::runtime_error("v2ray did not listen on port " + std::to_string(port_) + ": " + log());
    }
}

V2RayServer::~V2RayServer() {
    if (proc_) {
        proc_->kill();
        proc_->wait();
    }
}

std::string V2RayServer::log() const { return ReadFile(dir_.file("v2ray.log")); }

}  // namespace testutil
