#include "utils/admin.h"

namespace utils {

const std::vector<std::string> kRelaunchKeptEnv = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                                   "DBUS_SESSION_BUS_ADDRESS"};

std::vector<std::string> PkexecArgs(const std::string& exe, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env) {
    // pkexec clears the environment; env(1) puts the session variables back.
    std::vector<std::string> out{"/usr/bin/env"};
    for (const auto& key : kRelaunchKeptEnv) {
        auto it = env.find(key);
        if (it != env.end() && !it->second.empty()) out.push_back(key + "=" + it->second);
    }
    out.push_back(exe);
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

}  // namespace utils
