#include "utils/context.h"

#include <algorithm>

namespace utils {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    std::optional<Clock::time_point> deadline;
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::function<void()>> callbacks;

    void cancelAll() {
        std::vector<std::weak_ptr<State>> kids;
        std::vector<std::function<void()>> cbs;
        {
            std::lock_guard lk(mu);
            if (cancelled) return;
            cancelled = true;
            kids.swap(children);
            cbs.swap(callbacks);
        }
        cv.notify_all();
        for (auto& fn : cbs) fn();
        for (auto& w : kids)
            if (auto k = w.lock()) k->cancelAll();
    }
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
    auto child = std::make_shared<State>();
    bool parentCancelled;
    {
        std::lock_guard lk(s_->mu);
        child->deadline = s_->deadline;
        parentCancelled = s_->cancelled;
        if (!parentCancelled) {
            std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            s_->children.push_back(child);
        }
    }
    if (parentCancelled) child->cancelled = true;
    return Context(child);
}

Context Context::withDeadline(Clock::time_point d) const {
    Context c = withCancel();
    std::lock_guard lk(c.s_->mu);
    if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
    return c;
}

void Context::cancel() const { s_->cancelAll(); }

bool Context::done() const {
    std::lock_guard lk(s_->mu);
    return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

bool Context::deadlineExceeded() const {
    std::lock_guard lk(s_->mu);
    return !s_->cancelled && s_->deadline && Clock::now() >= *s_->deadline;
}

std::string Context::err() const {
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return "context canceled";
    if (s_->deadline && Clock::now() >= *s_->deadline) return "context deadline exceeded";
    return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::lock_guard lk(s_->mu);
    return s_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
    std::unique_lock lk(s_->mu);
    auto until = Clock::now() + d;
    if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
    s_->cv.wait_until(lk, until, [&] { return s_->cancelled; });
    return s_->cancelled || (s_->deadline && Clock::now() >= *s_->deadline);
}

void Context::wait() const {
    std::unique_lock lk(s_->mu);
    while (!s_->cancelled) {
        if (s_->deadline) {
            if (s_->cv.wait_until(lk, *s_->deadline) == std::cv_status::timeout) return;
        } else {
            s_->cv.wait(lk);
        }
    }
}

void Context::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard lk(s_->mu);
        if (!s_->cancelled) {
            s_->callbacks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

}  // namespace utils
