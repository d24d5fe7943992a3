#pragma once
// What the core's integration tests share: the core process with a generated
// document, a loopback HTTP sink with a large deterministic body, and a
// libcurl client going through a proxy.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace httplib {
class Server;
}
namespace utils {
class Process;
}

namespace coretest {

std::string CorePath();

// A TCP connection to 127.0.0.1:port (-1 when it cannot be made).
int ConnectLoopback(int port);
// A listening TCP socket on 127.0.0.1 with a port from the system, stored in port.
int ListenLoopback(int& port);

// The proxy-mode document the client writes, for one outbound.
nlohmann::ordered_json ProxyDocument(int socksPort, int httpPort, const nlohmann::ordered_json& outbound,
                                     int statsPort = 0, const std::string& secret = "");

// The core's standard input: the null device, or a pipe (a FIFO) that the
// test holds open until closeStdin(), with or without --stdin-lifeline.
enum class CoreStdin { Null, Pipe, Lifeline };

class CoreProcess {
public:
    // Writes the document, starts "run -c FILE --disable-color" and waits for
    // the listed ports. env: extra variables (SSL_CERT_FILE).
    CoreProcess(const nlohmann::ordered_json& doc, std::initializer_list<int> waitPorts,
                std::map<std::string, std::string> env = {}, CoreStdin in = CoreStdin::Null);
    ~CoreProcess();
    std::string log() const;
    long pid() const;
    // SIGTERM, then the exit status text ("exit status 0").
    std::string terminate();
    // With a pipe on stdin: write to it, or close our end (the core reads end-of-file).
    void writeStdin(const std::string& bytes);
    void closeStdin();
    // The exit status text once the core has ended, or "still running" after timeoutMs.
    std::string waitExit(int timeoutMs);

private:
    testutil::TempDir dir_;
    std::unique_ptr<utils::Process> proc_;
    int stdin_ = -1;
};

// Body of /big: byte i of a fixed pseudo-random stream.
uint8_t BigByte(uint64_t i);

class HttpSink {
public:
    explicit HttpSink(uint64_t bigSize = 50ull << 20);
    ~HttpSink();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    static constexpr const char* kPage = "<html><body>tunvora test page</body></html>";

private:
    std::unique_ptr<httplib::Server> srv_;
    std::thread thread_;
    int port_ = 0;
};

struct FetchResult {
    int curlCode = -1;
    long status = 0;
    uint64_t size = 0;
    bool intact = true;  // every byte matched BigByte (when checking)
    std::string body;    // kept for small answers only
    std::string error;
};

enum class Via { Socks5, Socks4a, HttpProxy, HttpConnect };

// GET url through the proxy at 127.0.0.1:port. checkBig: compare against BigByte.
FetchResult Fetch(const std::string& url, Via via, int port, bool checkBig = false, long timeoutMs = 60000);

// Plain GET with optional bearer token; body and status.
FetchResult Get(const std::string& url, const std::string& bearer, long timeoutMs = 5000);

}  // namespace coretest
