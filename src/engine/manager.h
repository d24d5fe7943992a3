#pragma once
// The single owner of the tunnel: parses the link, settles the ports, writes
// the core document, runs the core, switches the system proxy and watches the
// core so that an unexpected end reaches the interface.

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

namespace sbox {
class Handle;
}

namespace engine {

// Receives how the core ended (nothing for an exit with status 0).
using ExitCallback = std::function<void(std::optional<utils::Error>)>;

// What the manager does around a run besides the core itself; the defaults are
// the system proxy switcher and the desktop notifications.
struct Effects {
    std::function<utils::Status(const std::string& address)> setSystemProxy;
    std::function<utils::Status()> resetSystemProxy;
    std::function<void(const std::string& body)> connectedToast;
    std::function<void(const std::string& body)> disconnectedToast;
    static Effects Default();
};

class Manager {
public:
    explicit Manager(Effects effects = Effects::Default());
    ~Manager();  // stops the run and joins every task it started
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Blocks until the core has started or the attempt failed.
    utils::Status Start(const std::string& link, int httpPort, int socksPort, Mode mode, ExitCallback onExit);
    // Ends the current run; nothing when disconnected.
    void Stop();

    std::string StatsAddr() const;    // "127.0.0.1:<port>" or empty
    std::string StatsSecret() const;  // empty when disconnected

    void SetTunDNSFallback(bool on);
    void SetTunIncludeApps(const std::vector<std::string>& apps);
    // Resolver addresses for the next TUN start (deployments and tests point them elsewhere).
    void SetTunResolvers(const sbox::DnsResolvers& r);

    // The ports of the last successful start.
    int HTTPPort() const;
    int SOCKSPort() const;
    bool Connected() const;

private:
    struct Run;
    void stopRun(const Run* only);  // nullptr: whatever runs
    void monitor(Run* run, const ExitCallback& onExit, std::stop_token st);
    void reapFinished();

    Effects effects_;

    mutable std::mutex mu_;
    std::shared_ptr<Run> run_;  // none: disconnected
    Mode mode_ = Mode::Proxy;
    int httpPort_ = 0;
    int socksPort_ = 0;
    int statsPort_ = 0;
    std::string statsSecret_;
    bool tunUseIranFallback_ = true;
    std::vector<std::string> tunIncludeApps_;
    sbox::DnsResolvers resolvers_;
    unsigned long long nextRunId_ = 1;

    std::mutex tasksMu_;
    std::vector<std::shared_ptr<Run>> runs_;  // every run whose tasks may still be alive
};

}  // namespace engine
