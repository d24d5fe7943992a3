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
// XDG_CONFIG_HOME or ~/.config (%APPDATA% on Windows).
Result<std::string> UserConfigDir();
// The system temporary folder (TMPDIR or /tmp).
std::string TempDir();
// XDG_STATE_HOME or ~/.local/state (%LOCALAPPDATA% on Windows).
Result<std::string> UserStateDir();

// A regular executable file that only root can change: owned by root, not
// writable by group or others, in a folder of the same kind. Always false on Windows.
bool RootOwnedExecutable(const std::string& path);

}  // namespace utils
