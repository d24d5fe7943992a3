// Load tool for bench/core-throughput: a loopback HTTP sink and a client that
// goes through a SOCKS5 proxy (or straight to the sink).
//
//   core_load sink PORT
//   core_load download --sink PORT --bytes N [--socks PORT]      -> MB/s
//   core_load requests --sink PORT --count N --conc C [--socks PORT] -> req/s

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool readExact(int fd, void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t r = ::write(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A connection to the sink, through SOCKS5 when socks != 0.
int open(int sink, int socks) {
    if (!socks) return connectTo(sink);
    int fd = connectTo(socks);
    unsigned char req[3 + 10] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                                 static_cast<unsigned char>(sink >> 8), static_cast<unsigned char>(sink & 0xff)};
    writeAll(fd, req, sizeof req);
    unsigned char rep[2 + 10];
    if (!readExact(fd, rep, sizeof rep) || rep[1] != 0 || rep[3] != 0) {
        std::fprintf(stderr, "socks handshake failed\n");
        std::exit(1);
    }
    return fd;
}

// GET /N and read the answer as an HTTP client does: head, then exactly
// Content-Length bytes (not until the connection closes). Returns the body size.
long long fetch(int fd, long long bytes) {
    std::string req = "GET /" + std::to_string(bytes) + " HTTP/1.1\r\nHost: sink\r\nConnection: close\r\n\r\n";
    writeAll(fd, req.data(), req.size());
    static thread_local std::vector<char> buf(256 * 1024);
    std::string head;
    long long body = 0;
    long long want = -1;
    for (;;) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r <= 0) break;
        if (want < 0) {
            head.append(buf.data(), static_cast<size_t>(r));
            auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            auto cl = head.find("Content-Length: ");
            want = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
            body = static_cast<long long>(head.size() - end - 4);
        } else {
            body += r;
        }
        if (want >= 0 && body >= want) break;
    }
    return body;
}

void serve(int fd) {
    char req[4096];
    size_t have = 0;
    while (have < sizeof req) {
        ssize_t r = ::read(fd, req + have, sizeof req - have);
        if (r <= 0) {
            ::close(fd);
            return;
        }
        have += static_cast<size_t>(r);
        if (std::string_view(req, have).find("\r\n\r\n") != std::string_view::npos) break;
    }
    long long n = std::atoll(req + 5);  // "GET /N"
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\nConnection: close\r\n\r\n";
    writeAll(fd, head.data(), head.size());
    static const std::vector<char> data(1 << 20, 'x');
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<long long>(n, static_cast<long long>(data.size())));
        if (!writeAll(fd, data.data(), k)) break;
        n -= static_cast<long long>(k);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int sink(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) {
        std::perror("sink");
        return 1;
    }
    for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::thread(serve, c).detach();
    }
}

int arg(int argc, char** argv, const char* name, int def) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return def;
}

long long argLL(int argc, char** argv, const char* name, long long def) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
    }
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    if (mode == "sink") return sink(std::atoi(argv[2]));
    int sinkPort = arg(argc, argv, "--sink", 0);
    int socks = arg(argc, argv, "--socks", 0);
    auto t0 = std::chrono::steady_clock::now();
    if (mode == "download") {
        long long bytes = argLL(argc, argv, "--bytes", 1ll << 30);
        long long got = fetch(open(sinkPort, socks), bytes);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (got < bytes) {
            std::fprintf(stderr, "short download: %lld of %lld\n", got, bytes);
            return 1;
        }
        std::printf("%.1f\n", static_cast<double>(bytes) / s / 1e6);
        return 0;
    }
    if (mode == "requests") {
        int count = arg(argc, argv, "--count", 2000);
        int conc = arg(argc, argv, "--conc", 8);
        std::atomic<int> next{0}, failed{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < conc; ++w) {
            workers.emplace_back([&] {
                while (next.fetch_add(1) < count) {
                    int fd = open(sinkPort, socks);
                    if (fetch(fd, 1024) < 1024) failed++;
                    ::close(fd);
                }
            });
        }
        for (auto& t : workers) t.join();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Failures are part of the result, not a reason to stop the table.
        if (failed) std::printf("%.0f(%d failed)\n", count / s, failed.load());
        else std::printf("%.0f\n", count / s);
        return 0;
    }
    return 2;
}
