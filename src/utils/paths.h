#pragma once
// Where things live on this machine.

#include <string>

#include "utils/error.h"

namespace utils {

// Full path of the running executable.
Result<std::string> ExecutablePath();
// The user's cache directory (XDG_CACHE_HOME or ~/.cache; %LOCALAPPDATA% on Windows).
Result<std::string> UserCacheDir();
// XDG_DATA_HOME or ~/.local/share (%APPDATA% on Windows).
Result<std::string> UserDataDir();
// The system temporary folder (TMPDIR or /tmp).
std::string TempDir();

}  // namespace utils
