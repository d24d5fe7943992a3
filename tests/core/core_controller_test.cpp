// The statistics controller as the traffic display uses it.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "core_harness.h"
#include "slowrelay.h"
#include "v2ray.h"

using coretest::CoreProcess;
using coretest::Fetch;
using coretest::Get;
using coretest::HttpSink;
using coretest::Via;
using nlohmann::json;
using testutil::FreePort;

namespace {

const char* kSecret = "0123456789abcdef0123456789abcdef";

struct Rig {
    HttpSink sink{8 << 20};
    testutil::V2RayServer server{testutil::V2RayOptions{}};
    int socks = FreePort(), http = FreePort(), stats = FreePort();
    CoreProcess core{coretest::ProxyDocument(socks, http,
                                             {{"type", "vless"},
                                              {"tag", "proxy"},
                                              {"server", "127.0.0.1"},
                                              {"server_port", server.port()},
                                              {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                                             stats, kSecret),
                     {socks, http, stats}};
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(stats) + path; }
};

TEST(CoreController, SecretIsRequired) {
    Rig s;
    for (const char* path : {"/connections", "/traffic", "/version"}) {
        EXPECT_EQ(Get(s.url(path), "").status, 401) << path;
        EXPECT_EQ(Get(s.url(path), "0123456789abcdef0123456789abcdeX").status, 401) << path;
        EXPECT_EQ(Get(s.url(path), "short").status, 401) << path;
    }
    auto v = Get(s.url("/version"), kSecret);
    EXPECT_EQ(v.status, 200);
    EXPECT_TRUE(json::parse(v.body)["version"].is_string());
}

TEST(CoreController, ConnectionTotalsGrowByTheBytesMoved) {
    Rig s;
    auto before = json::parse(Get(s.url("/connections"), kSecret).body);
    auto r = Fetch(s.sink.url("/big"), Via::Socks5, s.socks, true);
    ASSERT_EQ(r.curlCode, 0) << r.error;
    auto after = json::parse(Get(s.url("/connections"), kSecret).body);
    EXPECT_GE(after["downloadTotal"].get<int64_t>() - before["downloadTotal"].get<int64_t>(), 8 << 20);
    EXPECT_GT(after["uploadTotal"].get<int64_t>(), before["uploadTotal"].get<int64_t>());
    EXPECT_TRUE(after["connections"].is_array());
}

size_t collect(char* p, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

TEST(CoreController, TrafficStreamsOneObjectPerSecond) {
    Rig s;
    // Keep traffic flowing while the stream is read.
    std::thread load([&] {
        for (int i = 0; i < 4; ++i) Fetch(s.sink.url("/big"), Via::Socks5, s.socks, false);
    });
    std::string body;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, s.url("/traffic").c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 3500L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    std::string auth = std::string("Authorization: Bearer ") + kSecret;
    curl_slist* h = curl_slist_append(nullptr, auth.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    EXPECT_EQ(curl_easy_perform(c), CURLE_OPERATION_TIMEDOUT);  // the stream does not end on its own
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    load.join();

    std::istringstream lines(body);
    std::string line;
    int objects = 0;
    int64_t down = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        auto o = json::parse(line);
        ASSERT_TRUE(o["up"].is_number_integer()) << line;
        ASSERT_TRUE(o["down"].is_number_integer()) << line;
        down += o["down"].get<int64_t>();
        ++objects;
    }
    // One right away, then one a second, over 3.5 s.
    EXPECT_GE(objects, 3) << body;
    EXPECT_LE(objects, 5) << body;
    EXPECT_GT(down, 0) << body;
}

int connectTo(int port) {
    int fd = coretest::ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    return fd;
}

// True when the peer closed within ms.
bool closedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return ::poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Unauthenticated clients cannot hold the controller: connections beyond
// a cap are closed at once, and a head dribbled a byte at a time has a
// deadline of its own.
TEST(CoreController, UnauthenticatedClientsAreBounded) {
    int socks = FreePort(), http = FreePort(), stats = FreePort();
    CoreProcess core(coretest::ProxyDocument(socks, http,
                                             {{"type", "vless"}, {"tag", "proxy"}, {"server", "127.0.0.1"},
                                              {"server_port", 443}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}},
                                             stats, kSecret),
                     {socks, http, stats});
    std::vector<int> held;
    for (int i = 0; i < 256; ++i) held.push_back(connectTo(stats));  // the core's cap
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int extra = connectTo(stats);
    EXPECT_TRUE(closedWithin(extra, 2000)) << "a connection beyond the cap is refused";
    ::close(extra);
    for (int fd : held) ::close(fd);
    // The slots come back as the core sees those clients go.
    long status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        status = Get("http://127.0.0.1:" + std::to_string(stats) + "/version", kSecret).status;
    }
    EXPECT_EQ(status, 200);

    int slow = connectTo(stats);
    auto start = std::chrono::steady_clock::now();
    std::string head = "GET /version HTTP/1.1\r\nX-Pad: " + std::string(100, 'p');
    bool closed = false;
    for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        ::send(slow, &head[i], 1, MSG_NOSIGNAL);
        closed = closedWithin(slow, 250);
    }
    auto after = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GT(after, std::chrono::seconds(8));
    EXPECT_LT(after, std::chrono::seconds(15));
    ::close(slow);
}

// A page that answers after a known delay, and a port that takes connections
// and never answers.
struct DelayRig {
    static constexpr int kPageDelayMs = 300;
    testutil::V2RayServer server{testutil::V2RayOptions{}};
    httplib::Server page;
    std::thread pageThread;
    int pagePort = 0;
    testutil::SilentListener silent;
    int closedPort = FreePort();
    int socks = FreePort(), http = FreePort(), stats = FreePort();
    std::unique_ptr<CoreProcess> core;

    DelayRig() {
        page.Get("/generate_204", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPageDelayMs));
            res.status = 204;
        });
        pagePort = page.bind_to_any_port("127.0.0.1");
        pageThread = std::thread([this] { page.listen_after_bind(); });
        auto vless = [](const std::string& tag, int port) {
            return nlohmann::ordered_json{{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"},
                                          {"server_port", port}, {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}};
        };
        auto doc = coretest::ProxyDocument(socks, http, vless("proxy", server.port()), stats, kSecret);
        doc["outbounds"].push_back(vless("closed", closedPort));
        doc["outbounds"].push_back(vless("silent", silent.port()));
        core = std::make_unique<CoreProcess>(doc, std::initializer_list<int>{socks, http, stats});
    }
    ~DelayRig() {
        core.reset();
        page.stop();
        pageThread.join();
    }
    std::string delayURL(const std::string& tag, int timeoutMs, const std::string& probe = "") const {
        std::string target = probe.empty() ? "http%3A%2F%2F127.0.0.1%3A" + std::to_string(pagePort) + "%2Fgenerate_204"
                                           : probe;
        return "http://127.0.0.1:" + std::to_string(stats) + "/proxies/" + tag + "/delay?timeout=" +
               std::to_string(timeoutMs) + "&url=" + target;
    }
};

// GET /proxies/{tag}/delay: the time of a request through that outbound, or
// why there is none, always within the asked time.
TEST(CoreController, DelayThroughEachOutbound) {
    DelayRig r;
    auto fast = Get(r.delayURL("proxy", 5000), kSecret, 20000);
    ASSERT_EQ(fast.status, 200) << fast.body << fast.error << r.core->log();
    int delay = json::parse(fast.body)["delay"].get<int>();
    EXPECT_GE(delay, DelayRig::kPageDelayMs);
    EXPECT_LT(delay, DelayRig::kPageDelayMs + 3000);

    EXPECT_EQ(Get(r.delayURL("closed", 5000), kSecret, 20000).status, 503);
    auto start = std::chrono::steady_clock::now();
    auto silent = Get(r.delayURL("silent", 700), kSecret, 20000);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(silent.status, 504);
    EXPECT_EQ(json::parse(silent.body)["message"], "Timeout");
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(700 + 3000));

    EXPECT_EQ(Get(r.delayURL("proxy", 5000), "", 20000).status, 401);
    EXPECT_EQ(Get(r.delayURL("nosuch", 5000), kSecret, 20000).status, 404);
    EXPECT_EQ(Get(r.delayURL("proxy", 0), kSecret, 20000).status, 400);
    EXPECT_EQ(Get(r.delayURL("proxy", 5000, "https%3A%2F%2F127.0.0.1%2F"), kSecret, 20000).status, 400);
    // The core still answers after all that.
    EXPECT_EQ(Get(r.delayURL("proxy", 5000), kSecret, 20000).status, 200);
}

}  // namespace
