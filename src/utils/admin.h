#pragma once
// Elevation: the tunnel needs administrator rights (TUN device, system proxy).

#include <map>
#include <string>
#include <vector>

#include "utils/error.h"

namespace utils {

// Windows: member of the built-in Administrators group. Linux: effective uid 0.
bool IsAdministrator();
// The login name of the effective user (Windows: USERNAME).
std::string UserName();

// Starts a second, elevated copy of this program with the same arguments and
// does not wait for it. Windows: ShellExecute "runas"; Linux: pkexec.
Status RelaunchAsAdmin(const std::vector<std::string>& args);

// The session variables an elevated GUI program needs to reach the desktop.
extern const std::vector<std::string> kRelaunchKeptEnv;

// pkexec's argument list: /usr/bin/env with the kept variables that are set,
// then the program and its arguments unchanged.
std::vector<std::string> PkexecArgs(const std::string& exe, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env);

}  // namespace utils
