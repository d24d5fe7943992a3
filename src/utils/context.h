#pragma once
// Cancellation and deadlines for every blocking call. A Context is cheap to
// copy (shared state); a child is cancelled with its parent.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace utils {

class Context {
public:
    using Clock = std::chrono::steady_clock;

    // A context that is never cancelled on its own.
    static Context background();

    // A child cancelled when this one is, or when cancel() is called on it.
    Context withCancel() const;
    // A child that also ends at the deadline (the earlier of its parent's and this one).
    Context withDeadline(Clock::time_point deadline) const;
    Context withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

    void cancel() const;
    bool done() const;  // cancelled or past the deadline
    // "context canceled" or "context deadline exceeded"; empty while not done.
    std::string err() const;
    bool deadlineExceeded() const;
    std::optional<Clock::time_point> deadline() const;

    // Waits up to d; returns true when the context ended first (a loop's sleep).
    bool waitFor(Clock::duration d) const;
    // Blocks until the context ends.
    void wait() const;

    // Calls fn once when the context is cancelled (at once if it already is).
    // Keep fn short: it runs on the cancelling thread.
    void onCancel(std::function<void()> fn) const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace utils
