#pragma once
// A private D-Bus session for a test: its own dbus-daemon (no service
// activation, so nothing real is started behind our back), its address in
// DBUS_SESSION_BUS_ADDRESS while the object lives, and services started on it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"
#include "utils/process.h"

namespace testutil {

class PrivateBus {
public:
    PrivateBus();  // throws std::runtime_error when the daemon cannot start
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    // Starts a service on the bus and waits until it owns name. Throws on failure.
    void startService(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& name);

private:
    TempDir dir_;
    std::unique_ptr<utils::Process> daemon_;
    std::vector<std::unique_ptr<utils::Process>> services_;
    std::string address_;
    std::optional<ScopedEnv> env_;
};

// dconf on a private bus with its files in a folder of its own: real
// gsettings reads and writes persist there. The environment (bus address,
// XDG folders, GSETTINGS_BACKEND) is set while the object lives.
class PrivateDconf {
public:
    PrivateDconf();
    std::string get(const std::string& schema, const std::string& key) const;
    void set(const std::string& schema, const std::string& key, const std::string& value) const;

private:
    TempDir dir_;
    std::optional<ScopedEnv> config_, runtime_, backend_;
    std::unique_ptr<PrivateBus> bus_;
};

}  // namespace testutil
