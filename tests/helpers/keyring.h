#pragma once
// A real gnome-keyring on a private D-Bus session: the bus address is set
// while the object lives, and nothing touches the user's own keyring.

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "dbus.h"
#include "testutil.h"

namespace testutil {

class PrivateKeyring {
public:
    PrivateKeyring() {
        for (const char* sub : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directories(dir_.file(sub));
            ::chmod(dir_.file(sub).c_str(), 0700);
        }
        // The bus activates nothing: an activated keyring would use the real home folder.
        bus_ = std::make_unique<PrivateBus>();
        WriteFile(dir_.file("password"), "test-password", 0600);
        try {
            bus_->startService(
                "/bin/sh",
                {"-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\" >\"$1\" 2>&1",
                 dir_.file("password"), dir_.file("keyring.log")},
                {{"HOME", dir_.file("home")},
                 {"XDG_DATA_HOME", dir_.file("data")},
                 {"XDG_CONFIG_HOME", dir_.file("config")},
                 {"XDG_CACHE_HOME", dir_.file("cache")},
                 {"XDG_RUNTIME_DIR", dir_.file("run")},
                 {"DISPLAY", ""}},
                "org.freedesktop.secrets");
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string(e.what()) + ": " + ReadFile(dir_.file("keyring.log")));
        }
    }
    ~PrivateKeyring() { bus_.reset(); }
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

private:
    TempDir dir_;
    std::unique_ptr<PrivateBus> bus_;
};

}  // namespace testutil
