// Name lookups of the running core through the system's resolver, inside a
// private network namespace whose resolver file points at a DNS stand-in on
// its loopback: one slow name must not hold up the others, and a name is
// asked once per TTL however many connections need it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core_harness.h"
#include "netns.h"
#include "v2ray.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using testutil::Netns;
using testutil::NsProcess;

namespace {

constexpr int kDnsPort = 53;
constexpr int kAnswerPort = 7000;
constexpr int kSocksPort = 1080;
constexpr int kV2RayPort = 10086;
constexpr auto kSlow = 3s;

// Runs fn on a thread that has entered the namespace.
std::thread InNs(const Netns& ns, std::function<void()> fn) {
    return std::thread([path = "/run/netns/" + ns.name(), fn = std::move(fn)] {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
        ::close(fd);
        fn();
    });
}

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Listen(int type, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    if (type == SOCK_STREAM) ::listen(fd, 64);
    timeval tv{0, 200000};  // lets the serving loops see the stop flag
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A DNS server on the namespace's 127.0.0.1:53: every name is 127.0.0.1
// with a TTL of 60 s, "slow.test" answered after kSlow, AAAA empty. Counts
// the A questions per name.
class DnsStandIn {
public:
    explicit DnsStandIn(const Netns& ns) {
        fd_ = -1;
        ready_ = InNs(ns, [this] { fd_ = Listen(SOCK_DGRAM, kDnsPort); });
        ready_.join();
        thread_ = InNs(ns, [this] { serve(); });
    }
    ~DnsStandIn() {
        stop_ = true;
        thread_.join();
        for (auto& t : delayed_) t.join();
        ::close(fd_);
    }
    int asked(const std::string& name) {
        std::lock_guard lock(mutex_);
        return asked_[name];
    }

private:
    void serve() {
        while (!stop_) {
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            std::string name;
            std::size_t off = 12;
            while (off < static_cast<std::size_t>(n) && q[off] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + off + 1), q[off]);
                off += 1 + q[off];
            }
            if (off + 5 > static_cast<std::size_t>(n)) continue;
            uint16_t type = static_cast<uint16_t>(q[off + 1] << 8 | q[off + 2]);
            std::vector<uint8_t> a(q, q + off + 5);
            a[2] = 0x81;  // response, recursion desired
            a[3] = 0x80;  // recursion available, no error
            a[6] = 0, a[7] = 0, a[8] = 0, a[9] = 0, a[10] = 0, a[11] = 0;
            if (type == 1) {
                a[7] = 1;
                const uint8_t rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
                a.insert(a.end(), rr, rr + sizeof rr);
                std::lock_guard lock(mutex_);
                ++asked_[name];
            }
            auto send = [fd = fd_, a, from] {
                ::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            };
            if (name == "slow.test") {
                delayed_.emplace_back([send] {
                    std::this_thread::sleep_for(kSlow);
                    send();
                });
            } else {
                send();
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread ready_;
    std::thread thread_;
    std::vector<std::thread> delayed_;  // only the serving thread adds
    std::mutex mutex_;
    std::map<std::string, int> asked_;
};

// A TCP server that writes "hi" to every connection.
class Greeter {
public:
    explicit Greeter(const Netns& ns) {
        std::thread t = InNs(ns, [this] { fd_ = Listen(SOCK_STREAM, kAnswerPort); });
        t.join();
        thread_ = InNs(ns, [this] {
            while (!stop_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                (void)!::write(c, "hi", 2);
                ::close(c);
            }
        });
    }
    ~Greeter() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Through the core's SOCKS5 inbound to name:kAnswerPort; the seconds until
// the greeting arrived, or -1.
double GreetingAfter(const std::string& name) {
    auto start = Clock::now();
    int fd = Connect(kSocksPort);
    if (fd < 0) return -1;
    std::vector<uint8_t> req = {5, 1, 0, 5, 1, 0, 3, static_cast<uint8_t>(name.size())};
    req.insert(req.end(), name.begin(), name.end());
    req.push_back(kAnswerPort >> 8);
    req.push_back(kAnswerPort & 0xff);
    (void)!::write(fd, req.data(), req.size());
    // Method choice (2), reply (10 with an IPv4 address), then "hi".
    char buf[14];
    std::size_t have = 0;
    while (have < sizeof buf) {
        ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (have != sizeof buf || buf[3] != 0 || std::string(buf + 12, 2) != "hi") return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitForPortInNs(const Netns& ns, int port) {
    bool up = false;
    InNs(ns, [&] {
        for (int i = 0; i < 100 && !up; ++i) {
            int fd = Connect(port);
            if (fd >= 0) {
                ::close(fd);
                up = true;
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
    }).join();
    return up;
}

}  // namespace

TEST(CoreResolver, ASlowNameHoldsUpNoOtherAndANameIsAskedOncePerTTL) {
    Netns ns("tvr-");
    ns.setResolver("127.0.0.1");
    // One query per lookup: no resend before the slow answer is due.
    testutil::WriteFile("/etc/netns/" + ns.name() + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n");
    DnsStandIn dns(ns);
    Greeter greeter(ns);
    testutil::TempDir dir;

    testutil::V2RayOptions vo;
    testutil::WriteFile(dir.file("v2ray.json"), testutil::V2RayServerConfig(vo, kV2RayPort));
    NsProcess v2ray(ns, {"/usr/bin/v2ray", "-config", dir.file("v2ray.json")}, dir.file("v2ray.log"));
    ASSERT_TRUE(WaitForPortInNs(ns, kV2RayPort)) << testutil::ReadFile(dir.file("v2ray.log"));

    // The "*.proxy" names go through a VLESS outbound whose server is a name too.
    ordered_json vless = {{"type", "vless"}, {"tag", "proxy"}, {"server", "proxy.test"}, {"server_port", kV2RayPort},
                          {"uuid", vo.uuid}};
    auto doc = coretest::ProxyDocument(kSocksPort, kSocksPort + 1, vless);
    ordered_json proxiedNames = ordered_json::array({"later.proxy"});
    for (int i = 0; i < 10; ++i) proxiedNames.push_back("site" + std::to_string(i) + ".proxy");
    doc["route"] = {{"rules", ordered_json::array({{{"domain", proxiedNames}, {"outbound", "proxy"}}})},
                    {"final", "direct"}};
    testutil::WriteFile(dir.file("core.json"), doc.dump());
    NsProcess core(ns, {coretest::CorePath(), "run", "-c", dir.file("core.json"), "--disable-color"}, dir.file("core.log"));
    ASSERT_TRUE(WaitForPortInNs(ns, kSocksPort)) << testutil::ReadFile(dir.file("core.log"));

    // Three connections wait on the slow name; meanwhile others by name are answered at once.
    std::vector<double> slow(3, -1), fast(5, -1), proxied(10, -1);
    std::vector<std::thread> clients;
    for (auto& s : slow) clients.push_back(InNs(ns, [&s] { s = GreetingAfter("slow.test"); }));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < fast.size(); ++i)
        clients.push_back(InNs(ns, [&, i] { fast[i] = GreetingAfter("fast" + std::to_string(i) + ".test"); }));
    for (std::size_t i = 0; i < proxied.size(); ++i)
        clients.push_back(InNs(ns, [&, i] { proxied[i] = GreetingAfter("site" + std::to_string(i) + ".proxy"); }));
    for (auto& t : clients) t.join();

    std::string log = testutil::ReadFile(dir.file("core.log"));
    for (double t : fast) EXPECT_TRUE(t >= 0 && t < 1.5) << t << "\n" << log;
    for (double t : proxied) EXPECT_TRUE(t >= 0 && t < 1.5) << t << "\n" << log;
    for (double t : slow) EXPECT_TRUE(t >= 2.5 && t < 4.5) << t << "\n" << log;
    EXPECT_EQ(dns.asked("slow.test"), 1);
    // The server's name: once for ten parallel connections and again later.
    EXPECT_EQ(dns.asked("proxy.test"), 1);
    double later = -1;
    InNs(ns, [&] { later = GreetingAfter("later.proxy"); }).join();
    EXPECT_GE(later, 0) << testutil::ReadFile(dir.file("core.log"));
    EXPECT_EQ(dns.asked("proxy.test"), 1);
}
