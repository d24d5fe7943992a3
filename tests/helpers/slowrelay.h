#pragma once
// Servers that are slow or mute, for latency tests: a TCP relay on loopback
// that holds every piece of data for a fixed time in each direction (a server
// "further away"), and a listener that takes connections and never answers.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace testutil {

class SlowRelay {
public:
    SlowRelay(int targetPort, std::chrono::milliseconds delay);
    ~SlowRelay();  // closes every connection and joins its threads
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;
    int port() const { return port_; }

private:
    void acceptLoop();
    void pump(int from, int to);

    int target_;
    std::chrono::milliseconds delay_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
    std::thread acceptor_;
};

class SilentListener {
public:
    SilentListener();  // throws when it cannot listen
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testutil
