#pragma once
// One instance: the running instance listens on an endpoint derived from a
// fixed key; a new start signals it to show itself and ends.
//
// Windows: one per machine, a loopback TCP port. Linux: one per user, a Unix
// socket in the user's own runtime folder, so another local user can neither
// block a start nor raise the window. The listener answers every line with
// "tunvora": an endpoint held by anything that does not is taken over.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace single {

// "127.0.0.1:<port>", the port 30000 + FNV-1a-32(key) % 20000.
std::string portFor(std::string_view key);
int portNumberFor(std::string_view key);

#ifndef _WIN32
// The socket: $XDG_RUNTIME_DIR/tunvora-instance-<FNV-1a-32(key) in hex>.sock,
// or the same name in /tmp/tunvora-<uid> (made 0700) without a runtime
// folder. Empty when neither is a folder of this user's that only they can
// enter: then no instance guard runs.
std::string socketPathFor(std::string_view key);
#endif

// True: no running instance answered, the caller is the first one. False: a
// running instance was told to show itself; the caller ends.
bool EnsureOrSignal(std::string_view key);

// The running listener; destroying it stops listening and waits for its
// threads, so onShow is never called afterwards.
class Listener {
public:
    Listener();
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    // False when the endpoint could not be taken (another instance holds it).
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
