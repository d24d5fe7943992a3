#pragma once
// The single owner of the tunnel: parses the link, settles the ports, writes
// the core document, runs the core, switches the system proxy and watches the
// core so that an unexpected end reaches the interface.
//
// Who owns what: the manager holds at most one run (the connected one) and a
// supervisor thread. A run leaves the manager exactly once, taken out under
// the lock by whoever ends it (Stop, or the supervisor when the core ended on
// its own); that caller then finishes it (core closed, proxy restored, toast,
// exit callback) and destroys it. The lock is only ever held for short state
// changes, so State() and the other readers never wait on slow work.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/mode.h"
#include "sbox/tun.h"
#include "utils/context.h"
#include "utils/error.h"

namespace engine {

// Receives how the core ended (nothing for an exit with status 0).
using ExitCallback = std::function<void(std::optional<utils::Error>)>;

// What a failed Start was about, for the interface to act on. Found on the
// error with err.find<engine::StartError>().
enum class ErrorKind {
    Link,              // the share link does not parse or is of no known kind
    Port,              // no free loopback port
    Build,             // the core document cannot be written
    CoreStart,         // the core cannot be found, unpacked or started, or ended at once
    SystemProxy,       // the system proxy could not be switched in time
    AlreadyConnected,  // a run exists or is starting
    Canceled,          // Stop, Quit or the caller's context ended the attempt
    Elevation,         // administrator rights for the TUN modes were refused or cannot be asked for
    TunDriver,         // a TUN mode, and this build has no TUN driver (a Windows build without wintun.dll)
};
struct StartError {
    ErrorKind kind;
    std::string reason;  // the core's own one-line account of a failed start, if it gave one
};
// The kind of a Start error, if it has one.
std::optional<ErrorKind> KindOf(const utils::Error& e);

enum class Phase { Disconnected, Connecting, Connected, Disconnecting };

// Everything the interface reads, copied at one instant.
struct State {
    Phase phase = Phase::Disconnected;
    Mode mode = Mode::Proxy;
    int httpPort = 0;    // of the last successful start
    int socksPort = 0;   // of the last successful start
    int statsPort = 0;   // 0 unless connected
    std::string statsAddr;    // "127.0.0.1:<port>" or empty
    std::string statsSecret;  // empty unless connected
    // Proxy mode only: why the desktop's proxy setting could not be switched
    // (the listeners work; applications that follow the setting go direct).
    std::string systemProxyFailure;
};

// What the manager does around a run besides the core itself; the defaults are
// the system proxy switcher and the desktop notifications.
struct Effects {
    std::function<utils::Status(const utils::Context&, const std::string& address)> setSystemProxy;
    std::function<utils::Status(const utils::Context&)> resetSystemProxy;
    std::function<void(const std::string& body)> connectedToast;
    std::function<void(const std::string& body)> disconnectedToast;
    // The longest a switch of the system proxy may take (all its tools together).
    std::chrono::milliseconds proxyDeadline{8000};
    // Whether the TUN modes need the core elevated (we are not root).
    std::function<bool()> needsElevation;
    // Whether the TUN modes can start here (sbox::TunDriverAvailable when unset).
    std::function<bool()> tunDriverAvailable;
    // The longest a core started without a question to the user may take to
    // answer on its controller before the start counts as failed.
    std::chrono::milliseconds readyDeadline{15000};
    static Effects Default();
};

class Manager {
public:
    explicit Manager(Effects effects = Effects::Default());
    ~Manager();  // stops the run; toasts still queued are shown first
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Blocks until the core has started or the attempt failed. Ending ctx, or
    // Stop from another thread, ends the attempt cleanly (core stopped,
    // document deleted, system proxy untouched or restored) with kind Canceled.
    utils::Status Start(const utils::Context& ctx, const std::string& link, int httpPort, int socksPort, Mode mode,
                        ExitCallback onExit);
    // Ends the current run, or the attempt in progress; nothing when disconnected.
    void Stop();

    State Snapshot() const;
    std::string StatsAddr() const;    // "127.0.0.1:<port>" or empty
    std::string StatsSecret() const;  // empty when disconnected
    int HTTPPort() const;
    int SOCKSPort() const;
    bool Connected() const;

    void SetTunDNSFallback(bool on);
    // The TUN modes block every other way out while connected, and after a
    // crash until the user lifts it (engine/killswitch.h). Off by default.
    void SetTunKillSwitch(bool on);
    bool TunKillSwitch() const;
    // Whether the TUN modes (and lifting the kill switch's block) ask for administrator rights.
    bool TunNeedsElevation() const { return effects_.needsElevation && effects_.needsElevation(); }
    void SetTunIncludeApps(const std::vector<std::string>& apps);
    std::vector<std::string> TunIncludeApps() const;
    // Resolver addresses for the next TUN start (deployments and tests point them elsewhere).
    void SetTunResolvers(const sbox::DnsResolvers& r);

private:
    struct Run;
    struct Attempt;
    utils::Status attempt(Attempt& a, const std::string& link, int httpPref, int socksPref, Mode mode);
    std::unique_ptr<Run> takeRun(const Run* only);  // under mu_; nullptr: whatever runs
    void finish(std::unique_ptr<Run> run, bool selfEnded);
    void supervise(std::stop_token st);
    void toast(bool connected, std::string body);

    Effects effects_;

    mutable std::mutex mu_;
    std::condition_variable_any cv_;  // phase changes, toasts queued
    State state_;
    std::unique_ptr<Run> run_;     // the connected run
    Attempt* attempt_ = nullptr;   // the start in progress, for Stop to cancel
    bool tunUseIranFallback_ = true;
    bool tunKillSwitch_ = false;
    std::vector<std::string> tunIncludeApps_;
    sbox::DnsResolvers resolvers_;
    std::vector<std::pair<bool, std::string>> toasts_;  // (connected, body), shown in order

    std::jthread supervisor_;  // last: started after, and stopped before, everything above
};

}  // namespace engine
