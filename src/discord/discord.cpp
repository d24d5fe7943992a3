#include "discord/discord.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "discord/platform.h"
#include "settings/settings.h"
#include "utils/log.h"
#include "utils/strings.h"

namespace discord {
namespace {

using json = nlohmann::json;

constexpr std::uint32_t kOpHandshake = 0;
constexpr std::uint32_t kOpCommand = 1;
constexpr auto kErrRepeat = std::chrono::seconds(30);
constexpr const char* kDisabledLine = "[discord] disabled: set TUNVORA_DISCORD_CLIENT_ID to enable rich presence";
constexpr const char* kRunning = "Running";
constexpr const char* kIdle = "Idle";

std::string resolveClientID() {
    if (const char* v = std::getenv("TUNVORA_DISCORD_CLIENT_ID"); v && *v) return v;
    return settings::Get().discordClientID;
}

void putLE32(char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Header and body go out as two writes; the first failure is returned.
utils::Status writeFrame(detail::Conn& w, std::uint32_t opcode, const json& payload) {
    std::string body;
    try {
        body = payload.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return utils::fail(std::string("encode: ") + e.what());
    }
    if (body.size() > UINT32_MAX) return utils::fail("encode: body too large");
    char header[8];
    putLE32(header, opcode);
    putLE32(header + 4, static_cast<std::uint32_t>(body.size()));
    if (auto st = w.write(std::string_view(header, sizeof header)); !st) return st;
    return w.write(body);
}

json handshakeBody(const std::string& clientID) { return json{{"client_id", clientID}, {"v", 1}}; }

// nlohmann's object keeps its keys in ascending byte order, as Discord's
// frames are written here.
json activityBody(const std::string& state, const std::string& details, long long pid, long long startSec,
                  long long nonceNs, const std::string& website) {
    json button = {{"label", "Open Website"}, {"url", website}};
    json activity = {
        {"buttons", json::array({button})},
        {"details", details},
        {"instance", true},
        {"name", "Tunvora"},
        {"state", state},
        {"timestamps", json{{"start", startSec}}},
        {"type", 0},
    };
    return json{{"args", json{{"activity", activity}, {"pid", pid}}},
                {"cmd", "SET_ACTIVITY"},
                {"nonce", std::to_string(nonceNs)}};
}

}  // namespace

Client::Client() : Client(Options{}) {}
Client::Client(Options opts) : opts_(std::move(opts)) {}
Client::~Client() { close(); }

bool Client::preambleLocked(bool warnDisabled) {
    if (clientID_.empty()) clientID_ = resolveClientID();
    if (clientID_ == "0") {
        if (warnDisabled && !warned_) {
            TLOG(kDisabledLine);
            warned_ = true;
        }
        return false;
    }
    if (!started_) started_ = opts_.now();
    return true;
}

void Client::start() {
    std::lock_guard lk(mu_);
    if (!preambleLocked(true)) return;
    state_ = kRunning;
    details_ = kIdle;
    ensureLoopLocked();
    if (auto st = publishLocked(); !st) logErrLocked(st.error());
}

void Client::setActivity(const std::string& state, const std::string& details) {
    std::lock_guard lk(mu_);
    if (!preambleLocked(true)) return;
    state_ = state;
    details_ = details;
    ensureLoopLocked();
    auto sent = publishLocked();
    if (sent) return;
    logErrLocked(sent.error());
    // No connection could be made: nothing to retry.
    if (!conn_) return;
    // Discord went away since the last frame: one fresh connection, one retry.
    dropConnLocked();
    if (auto st = publishLocked(); !st) logErrLocked(st.error());
}

void Client::sync(const utils::Context& stop) {
    std::lock_guard lk(mu_);
    // close() may have run while this tick waited for the lock.
    if (stop.done() || closing_) return;
    if (!preambleLocked(false)) return;
    if (state_.empty()) state_ = kRunning;
    if (details_.empty()) details_ = kIdle;
    if (auto st = publishLocked(); !st) {
        logErrLocked(st.error());
        dropConnLocked();  // the next tick reconnects
    }
}

utils::Status Client::publishLocked() {
    if (!conn_) {
        if (auto st = connectLocked(); !st) return st;
    }
    return setActivityLocked(state_, details_);
}

void Client::interrupt() {
    std::shared_ptr<detail::Conn> c;
    {
        std::lock_guard lk(connMu_);
        c = conn_;
    }
    if (c) c->interrupt();
}

void Client::close() {
    // A tick stuck on a stalled Discord holds mu_: free it first.
    closing_ = true;
    interrupt();
    std::jthread loop;
    {
        std::lock_guard lk(mu_);
        if (stopCh_) stopCh_->cancel();
        stopCh_.reset();
        loopStarted_ = false;
        loop = std::move(loop_);
        dropConnLocked();
    }
    // Joined without the lock: a tick may be waiting for it.
    if (loop.joinable()) loop.join();
    closing_ = false;
}

utils::Status Client::connectLocked() {
    auto c = detail::dialDiscord();
    if (!c) return utils::wrapErr("connect", c.error());
    {
        std::lock_guard lk(connMu_);
        conn_ = std::move(*c);
    }
    // On failure the connection is kept: the next send fails and rebuilds it.
    if (auto st = writeFrame(*conn_, kOpHandshake, handshakeBody(clientID_)); !st)
        return utils::wrapErr("handshake", st.error());
    return {};
}

utils::Status Client::setActivityLocked(const std::string& state, const std::string& details) {
    if (!conn_) return utils::fail("set activity: not connected");
    auto now = opts_.now();
    long long startSec = std::chrono::duration_cast<std::chrono::seconds>(started_.value_or(now).time_since_epoch()).count();
    long long nonce = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    json body = activityBody(state, details, detail::processID(), startSec, nonce, settings::Get().websiteURL);
    if (auto st = writeFrame(*conn_, kOpCommand, body); !st) return utils::wrapErr("set activity", st.error());
    logOKLocked(state, details);
    return {};
}

void Client::ensureLoopLocked() {
    if (loopStarted_) return;
    loopStarted_ = true;
    utils::Context stop = utils::Context::background().withCancel();
    stopCh_ = stop;
    // The loop keeps its own copy of the signal, so close() clearing stopCh_
    // cannot leave it running.
    loop_ = std::jthread([this, stop] {
        while (!stop.waitFor(opts_.resendEvery)) sync(stop);
    });
}

void Client::logErrLocked(const utils::Error& err) {
    auto now = opts_.now();
    const std::string& text = err.message();
    // A clock set back counts as time passed, so nothing stays muted.
    if (text == lastErr_ && lastErrTime_ && now >= *lastErrTime_ && now - *lastErrTime_ < kErrRepeat) return;
    lastErr_ = text;
    lastErrTime_ = now;
    TLOG("[discord] " + text);
}

void Client::logOKLocked(const std::string& state, const std::string& details) {
    std::string key = state + "|" + details;
    if (key == lastOK_) return;
    lastOK_ = key;
    TLOGF("[discord] activity sent: state=%s details=%s pid=%lld", utils::quote(state).c_str(),
          utils::quote(details).c_str(), detail::processID());
}

void Client::dropConnLocked() {
    std::lock_guard lk(connMu_);
    conn_.reset();
}

Client& defaultClient() {
    static Client client;
    return client;
}

namespace {

// Hands the process-wide client's calls to one thread of its own; only the
// latest request waits there.
class Courier {
public:
    struct Request {
        bool start = false;
        std::string state, details;
    };

    void post(Request r) {
        std::lock_guard lk(mu_);
        pending_ = std::move(r);
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_one();
    }

    void close() {
        std::thread worker;
        {
            std::lock_guard lk(mu_);
            pending_.reset();
            stopping_ = true;
            worker = std::move(worker_);
            cv_.notify_one();
        }
        defaultClient().interrupt();
        if (worker.joinable()) worker.join();
        defaultClient().close();
        std::lock_guard lk(mu_);
        stopping_ = false;
    }

    ~Courier() { close(); }

private:
    void run() {
        for (;;) {
            Request r;
            {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || pending_; });
                if (stopping_) return;
                r = std::move(*pending_);
                pending_.reset();
            }
            if (r.start) defaultClient().start();
            else defaultClient().setActivity(r.state, r.details);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Request> pending_;
    bool stopping_ = false;
    std::thread worker_;
};

Courier& courier() {
    // The client is made first so that it outlives the courier at exit.
    defaultClient();
    static Courier c;
    return c;
}

}  // namespace

void start() { courier().post({.start = true}); }
void setActivity(const std::string& state, const std::string& details) {
    courier().post({.start = false, .state = state, .details = details});
}
void close() { courier().close(); }

}  // namespace discord
