// The preference store, written from a thread of its own: QSettings takes a
// lock file with no time limit when it writes, and the UI thread must not wait
// on it. Reads see the writes still queued.

#include <QSettings>
#include <QVariant>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "gui/gui.h"

namespace gui {
namespace {

// Writes collect in pending_; the thread swaps them into writing_ and stores them without holding
// the lock. A key stays visible in one of the maps until its write is done.
class Writer {
public:
    void put(const QString& key, const QVariant& value) {
        std::lock_guard lk(mu_);
        // A key set again before the thread gets to it keeps only its last value.
        pending_[key] = value;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        cv_.notify_all();
    }

    // No value means nothing is queued; an invalid QVariant means a removal is queued.
    std::optional<QVariant> pending(const QString& key) {
        std::lock_guard lk(mu_);
        // pending_ is asked first because it is newer than the batch being written.
        if (auto it = pending_.find(key); it != pending_.end()) return it->second;
        if (auto it = writing_.find(key); it != writing_.end()) return it->second;
        return std::nullopt;
    }

    bool flush(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // Returns false if the limit passes with writes still queued or under way.
        return cv_.wait_for(lk, limit, [&] { return pending_.empty() && writing_.empty(); });
    }

    ~Writer() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
            // On stop the loop ends only once pending_ is empty, so the destructor's join waits
            // for queued writes.
            if (pending_.empty()) return;
            writing_.swap(pending_);
            lk.unlock();
            {
                auto store = preferences();
                // Reading writing_ unlocked works because only this thread changes it, and it does
                // so under the lock.
                for (const auto& [key, value] : writing_) {
                    if (value.isValid()) store->setValue(key, value);
                    else store->remove(key);
                }
                store->sync();
            }
            lk.lock();
            writing_.clear();
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<QString, QVariant> pending_, writing_;
    bool stop_ = false;
    std::thread thread_;
};

Writer& writer() {
    static Writer w;
    return w;
}

}  // namespace

QVariant preference(const QString& key, const QVariant& fallback) {
    if (auto v = writer().pending(key)) return v->isValid() ? *v : fallback;
    return preferences()->value(key, fallback);
}

void setPreference(const QString& key, const QVariant& value) { writer().put(key, value); }

bool flushPreferences(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace gui
