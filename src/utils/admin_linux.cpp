#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "utils/admin.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace utils {

bool IsAdministrator() { return ::geteuid() == 0; }

std::string UserName() {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::to_string(::geteuid());
}

Status RelaunchAsAdmin(const std::vector<std::string>& args) {
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    std::map<std::string, std::string> env;
    for (const auto& key : kRelaunchKeptEnv)
        if (const char* v = std::getenv(key.c_str())) env[key] = v;
    ProcessOptions o;
    o.program = "pkexec";
    o.args = PkexecArgs(*exe, args, env);
    o.output = Output::Inherit;
    o.detached = true;
    auto p = Process::start(o);
    if (!p) return std::unexpected(p.error());
    return {};
}

}  // namespace utils
