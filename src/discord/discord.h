#pragma once
// Rich presence: the connection state published to the local Discord client.
//
// The client only writes frames to Discord's IPC endpoint (named pipes
// \\.\pipe\discord-ipc-0..9 on Windows, Unix sockets discord-ipc-0..9 on
// Linux) and never reads from it. Every failure is logged under "[discord]",
// repeats of one text at most every 30 seconds, and never reaches the user.
//
// The application id comes from TUNVORA_DISCORD_CLIENT_ID, read once, or from
// the settings ("discord.client_id"); "0" switches the feature off.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "utils/context.h"
#include "utils/error.h"

namespace discord {

// The process-wide client, driven from a thread of its own: these calls only
// hand over the wanted lines and return at once, so the UI thread never waits
// on Discord. The latest lines win.
//
// start: "Running" / "Idle", the resend loop started, connected and sent.
void start();
// New state and details lines (connecting, connected, disconnected).
void setActivity(const std::string& state, const std::string& details);
// Drops what is not sent yet, interrupts a send in progress, stops the resend
// loop and closes the connection; returns promptly even when Discord stalls.
void close();

namespace detail {
class Conn;
}

// One rich-presence client; the functions above use one shared instance.
class Client {
public:
    using Clock = std::chrono::system_clock;
    struct Options {
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::chrono::milliseconds resendEvery = std::chrono::seconds(60);
    };

    Client();
    explicit Client(Options opts);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // These block on the socket (a few seconds at most).
    void start();
    void setActivity(const std::string& state, const std::string& details);
    void close();
    // Any thread, without waiting: the send in progress fails at once.
    void interrupt();

private:
    bool preambleLocked(bool warnDisabled);
    utils::Status connectLocked();
    utils::Status setActivityLocked(const std::string& state, const std::string& details);
    // Connects when there is no connection, then sends the current activity.
    utils::Status publishLocked();
    void ensureLoopLocked();
    void logErrLocked(const utils::Error& err);
    void logOKLocked(const std::string& state, const std::string& details);
    void dropConnLocked();
    // The periodic resend; stop is the signal its loop was started with.
    void sync(const utils::Context& stop);

    const Options opts_;
    std::mutex mu_;
    std::atomic<bool> closing_{false};
    // Published under its own lock so that interrupt() never waits for mu_.
    std::mutex connMu_;
    std::shared_ptr<detail::Conn> conn_;
    std::string clientID_;
    std::optional<Clock::time_point> started_;
    std::string state_, details_;
    bool warned_ = false;
    std::string lastErr_;
    std::optional<Clock::time_point> lastErrTime_;
    std::string lastOK_;
    std::optional<utils::Context> stopCh_;
    bool loopStarted_ = false;
    std::jthread loop_;
};

Client& defaultClient();

}  // namespace discord
