#include "single/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A 32-character key whose port nobody else uses in this run.
std::string randomKey() {
    std::random_device rd;
    std::string k;
    for (int i = 0; i < 32; ++i) k.push_back("abcdefghijklmnopqrstuvwxyz012345"[rd() % 32]);
    return k;
}

int connectTo(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return cond();
}

}  // namespace

TEST(Instance, PortDerivationWorkedByHand) {
    // FNV-1a("a") = 0xe40c292c = 3826002220; 3826002220 % 20000 = 2220.
    EXPECT_EQ(single::portFor("a"), "127.0.0.1:32220");
    // FNV-1a("foobar") = 0xbf9cf968 = 3214735720; % 20000 = 15720.
    EXPECT_EQ(single::portFor("foobar"), "127.0.0.1:45720");
    // Empty key: the offset basis 2166136261 % 20000 = 16261.
    EXPECT_EQ(single::portNumberFor(""), 46261);
}

TEST(Instance, SignalTable) {
    struct Case {
        std::string text;
        bool shows;
    } cases[] = {
        {"show\n", true}, {"SHOW\n", true}, {" show \n", true}, {"show", true},   {"\tShOw\r\n", true},
        {"show me\n", false}, {"\n", false}, {"", false},        {"sh\now\n", false}, {"showshow\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(single::isShowSignal(c.text.substr(0, c.text.find('\n') == std::string::npos ? c.text.size() : c.text.find('\n') + 1)), c.shows) << c.text;

    std::string key = randomKey();
    int port = single::portNumberFor(key);
    std::atomic<int> shown{0};
    single::StartListener(key, [&] { ++shown; });

    // A client that connects and says nothing must not hold up the others.
    int silent = connectTo(port);
    ASSERT_GE(silent, 0);

    int expected = 0;
    for (const auto& c : cases) {
        int s = connectTo(port);
        ASSERT_GE(s, 0);
        if (!c.text.empty()) {
            ASSERT_EQ(::send(s, c.text.data(), c.text.size(), MSG_NOSIGNAL), (ssize_t)c.text.size());
        }
        ::shutdown(s, SHUT_WR);
        char b;
        (void)::recv(s, &b, 1, 0);  // the listener closes after judging the line
        ::close(s);
        if (c.shows) ++expected;
        ASSERT_TRUE(waitFor([&] { return shown.load() == expected; })) << "after: " << c.text;
    }
    ::close(silent);
}

TEST(Instance, EnsureOrSignalTellsTheRunningInstance) {
    std::string key = randomKey();
    EXPECT_TRUE(single::EnsureOrSignal(key));  // nobody listens yet
    std::atomic<int> shown{0};
    single::StartListener(key, [&] { ++shown; });
    EXPECT_FALSE(single::EnsureOrSignal(key));
    EXPECT_TRUE(waitFor([&] { return shown.load() == 1; }));
    // A second listener on a taken port returns silently.
    single::StartListener(key, [] { FAIL() << "second listener must not run"; });
    EXPECT_FALSE(single::EnsureOrSignal(key));
    EXPECT_TRUE(waitFor([&] { return shown.load() == 2; }));
}
