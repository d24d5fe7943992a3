/*
 * Starts the core as a child process on a generated document and supplies both ends of a transfer
 * through it: a loopback HTTP server and libcurl clients. The document has to hold its final ports
 * before the process starts, because it is written to a temporary directory and read from there.
 * The child's output goes to a log in the same directory, and that log also tells when startup is
 * complete. The server computes its large body from the byte position and the client checks it
 * with the same function, so neither side stores the body.
 */
#include "core_harness.h"

#include <curl/curl.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "utils/process.h"
#include "v2ray.h"

namespace coretest {

std::string CorePath() { return std::string(TUNVORA_BUILD_DIR) + "/core/src/tunvora-core"; }

namespace {

// Port and address are stored in network byte order. Port 0 makes bind() pick a free port.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    // A failed socket() skips the connect and falls through to the last return, so that case also
    // yields -1.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ListenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // The order matters: only after bind() can getsockname() report the port the system chose.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd, 4) != 0)
        throw std::runtime_error("loopback listener: " + std::string(std::strerror(errno)));
    port = ntohs(a.sin_port);
    return fd;
}

nlohmann::ordered_json ProxyDocument(int socksPort, int httpPort, const nlohmann::ordered_json& outbound,
                                     int statsPort, const std::string& secret) {
    nlohmann::ordered_json doc;
    doc["log"] = {{"level", "info"}};
    doc["inbounds"] = nlohmann::ordered_json::array(
        {{{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", socksPort}, {"tag", "socks-in"}},
         {{"type", "http"}, {"listen", "127.0.0.1"}, {"listen_port", httpPort}, {"tag", "http-in"}}});
    // There is no route section here, so the position decides: the outbound under test stands
    // first and direct comes second.
    doc["outbounds"] = nlohmann::ordered_json::array({outbound, {{"type", "direct"}, {"tag", "direct"}}});
    // With statsPort 0 the whole section is left out, and secret is ignored.
    if (statsPort) {
        doc["experimental"] = {
            {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(statsPort)}, {"secret", secret}}}};
    }
    return doc;
}

CoreProcess::CoreProcess(const nlohmann::ordered_json& doc, std::initializer_list<int> waitPorts,
                         std::map<std::string, std::string> env, CoreStdin in) {
    std::string cfg = dir_.file("sbox-test.json");
    testutil::WriteFile(cfg, doc.dump(2));
    std::string input = "/dev/null";
    if (in != CoreStdin::Null) {
        // Held open read-write, the FIFO opens at once for the core and ends
        // (no writer left) when we close it.
        input = dir_.file("stdin");
        // O_CLOEXEC keeps this descriptor out of the child. If the core inherited it, it would
        // itself hold a writer, and closing our end would never give it end-of-file.
        if (::mkfifo(input.c_str(), 0600) != 0 || (stdin_ = ::open(input.c_str(), O_RDWR | O_CLOEXEC)) < 0)
            throw std::runtime_error("stdin fifo: " + std::string(std::strerror(errno)));
    }
    utils::ProcessOptions po;
    po.program = "/bin/sh";
    // After -c, the shell numbers the arguments from $0: core path $0, document $1, log $2, input
    // $3. exec replaces the shell, so the pid, the signals and the exit status are the core's own.
    // 2>&1 stands after the file redirection so that stderr reaches the log too.
    po.args = {"-c", std::string("exec \"$0\" run -c \"$1\" --disable-color") +
                         (in == CoreStdin::Lifeline ? " --stdin-lifeline" : "") + " <\"$3\" >\"$2\" 2>&1",
               CorePath(), cfg, dir_.file("core.log"), input};
    po.output = utils::Output::Discard;
    po.env = std::move(env);
    auto p = utils::Process::start(po);
    if (!p) throw std::runtime_error("start core: " + p.error().message());
    proc_ = std::move(*p);
    for (int port : waitPorts) {
        if (!testutil::WaitForPort(port, 10000)) {
            // The destructor does not run when a constructor throws, so the child is killed and
            // reaped here.
            proc_->kill();
            proc_->wait();
            throw std::runtime_error("core did not listen on " + std::to_string(port) + ": " + log());
        }
    }
    // With no ports to wait for, the core may still be starting when the constructor returns.
    if (waitPorts.size() == 0) return;
    // A port that answers may be another test's that took it first: the core
    // has started only once it says so.
    for (int i = 0; log().find("sing-box started") == std::string::npos; ++i) {
        // 1000 rounds of 10 ms give the core at least ten seconds.
        if (i == 1000) {
            proc_->kill();
            proc_->wait();
            throw std::runtime_error("core did not start: " + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CoreProcess::~CoreProcess() {
    // The child is reaped in the destructor's body, before dir_, which holds its document and log,
    // is destroyed.
    if (proc_) {
        proc_->kill();
        proc_->wait();
    }
    closeStdin();
}

void CoreProcess::writeStdin(const std::string& bytes) {
    // A short write counts as a failure. Without a pipe stdin_ is -1, so the write fails and this
    // throws. As our descriptor is also a reader, writing after the core has ended raises no
    // SIGPIPE.
    if (::write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to the core's stdin failed");
}

void CoreProcess::closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    // The reset makes a second call harmless, such as the destructor's after a test has closed the
    // pipe itself.
    stdin_ = -1;
}

std::string CoreProcess::waitExit(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Peek without reaping: wait() does the reaping.
        siginfo_t info{};
        // With WNOHANG, waitid() also returns 0 when the child is still running. Only si_pid,
        // zeroed beforehand, tells the two cases apart.
        if (::waitid(P_PID, static_cast<id_t>(proc_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            return proc_->wait().text();
        if (std::chrono::steady_clock::now() >= deadline) return "still running";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string CoreProcess::log() const { return testutil::ReadFile(dir_.file("core.log")); }
long CoreProcess::pid() const { return proc_->pid(); }

std::string CoreProcess::terminate() {
    // Unlike waitExit(), this waits for the exit without a time limit.
    proc_->terminate();
    return proc_->wait().text();
}

uint8_t BigByte(uint64_t i) {
    // Eight neighbouring bytes come from one mixed 64-bit word: i = 10 uses word 1 (multiplier 2)
    // and its byte 2, a shift by 16. The + 1 keeps the first word from being all zero. No state
    // carries over, so a range can start at any offset.
    uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

HttpSink::HttpSink(uint64_t bigSize) : srv_(std::make_unique<httplib::Server>()) {
    srv_->Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    srv_->Get("/big", [bigSize](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(bigSize, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char buf[64 * 1024];
                                     // One call supplies at most 64 KiB; httplib calls again with
                                     // the advanced offset until the whole length is sent.
                                     size_t n = std::min(length, sizeof buf);
                                     for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(BigByte(offset + i));
                                     return sink.write(buf, n);
                                 });
    });
    srv_->Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
        std::string names;
        for (const auto& [k, v] : req.headers) names += k + "\n";
        res.set_content(names, "text/plain");
    });
    srv_->Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/octet-stream");
    });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    // The port is bound before the thread starts, so port_ is known here. The wait below keeps a
    // quick destructor from calling stop() before the server runs.
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HttpSink::~HttpSink() {
    srv_->stop();
    thread_.join();
}

std::string HttpSink::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

namespace {

struct Sink {
    FetchResult* r;
    bool check;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (s->check) {
        for (size_t i = 0; i < len && s->r->intact; ++i) {
            // size still counts only the earlier chunks, so it is this chunk's offset in the
            // stream: after 16384 bytes, p[0] is compared with BigByte(16384).
            if (static_cast<uint8_t>(p[i]) != BigByte(s->r->size + i)) s->r->intact = false;
        }
    } else if (s->r->body.size() < (1 << 20)) {
        // The cap is tested before appending, so body can pass 1 MiB by part of one chunk, while
        // size keeps counting everything.
        s->r->body.append(p, len);
    }
    s->r->size += len;
    // libcurl aborts the transfer on any other count, so a mismatch is recorded in intact and the
    // download goes on.
    return len;
}

// Takes over the handle and frees it. An HTTP error status is no curl failure: a 403 leaves
// curlCode at CURLE_OK and shows only in status.
FetchResult perform(CURL* c, bool check) {
    FetchResult r;
    Sink s{&r, check};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    r.curlCode = curl_easy_perform(c);
    if (r.curlCode != CURLE_OK) r.error = curl_easy_strerror(static_cast<CURLcode>(r.curlCode));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(c);
    return r;
}

}  // namespace

FetchResult Fetch(const std::string& url, Via via, int port, bool checkBig, long timeoutMs) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    std::string proxy;
    switch (via) {
    // socks5h and socks4a hand the host name to the proxy, so the core resolves it and not
    // libcurl.
    case Via::Socks5: proxy = "socks5h://127.0.0.1:"; break;
    case Via::Socks4a: proxy = "socks4a://127.0.0.1:"; break;
    case Via::HttpProxy:
    case Via::HttpConnect: proxy = "http://127.0.0.1:"; break;
    }
    proxy += std::to_string(port);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // An empty list overrides a no_proxy variable in the environment, which could otherwise send
    // loopback URLs past the core.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (via == Via::HttpConnect) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    return perform(c, checkBig);
}

FetchResult Get(const std::string& url, const std::string& bearer, long timeoutMs) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy string also turns off proxies set in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
    struct curl_slist* h = nullptr;
    std::string auth = "Authorization: Bearer " + bearer;
    if (!bearer.empty()) h = curl_slist_append(h, auth.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    auto r = perform(c, false);
    // libcurl does not copy the header list, so it is freed only after the transfer. Without a
    // bearer h is null, which both calls accept.
    curl_slist_free_all(h);
    return r;
}

}  // namespace coretest
