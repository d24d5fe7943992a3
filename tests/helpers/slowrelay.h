#pragma once
// A TCP relay on loopback that holds every piece of data for a fixed time in
// each direction: a server "further away" for latency tests.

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

}  // namespace testutil
