#pragma once
// One instance per machine: the running instance listens on a loopback port
// derived from a fixed key; a new start signals it to show itself and ends.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace single {

// "127.0.0.1:<port>", the port 30000 + FNV-1a-32(key) % 20000.
std::string portFor(std::string_view key);
int portNumberFor(std::string_view key);

// True: nobody answered, the caller is the first instance. False: a running
// instance was told to show itself; the caller ends.
bool EnsureOrSignal(std::string_view key);

// The running listener; destroying it stops listening and waits for its
// threads, so onShow is never called afterwards.
class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    // False when the port could not be bound (another instance holds it).
    bool listening() const { return state_ != nullptr; }

    struct State;

private:
    explicit Listener(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
    friend Listener StartListener(std::string_view key, std::function<void()> onShow);
};

// Listens in the background for "show" lines and runs onShow for each, on a
// listener thread. A few connections are served at once, each for a bounded
// time. Returns a listener that does not listen when the port cannot be bound.
[[nodiscard]] Listener StartListener(std::string_view key, std::function<void()> onShow);

// Whether one received text asks to show the window.
bool isShowSignal(std::string_view text);

}  // namespace single
