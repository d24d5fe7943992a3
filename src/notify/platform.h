#pragma once
// What notify.cpp needs from each platform.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace notify::detail {

// Icons and the desktop entry: readable by all, written by the user.
inline constexpr auto kFilePerms = std::filesystem::perms(0644);

// %APPDATA%\Tunvora on Windows; $XDG_DATA_HOME/Tunvora on Linux.
std::string iconFolder();
// The Start-menu .lnk on Windows; the desktop entry on Linux.
std::string shortcutPath();

utils::Status showToast(const std::string& appID, const std::string& title, const std::string& body,
                        const std::string& iconPath);

// Linux desktop entries: Exec argument quoting and value escaping.
std::string desktopExecArg(std::string_view arg);
std::string desktopEntryValue(std::string_view value);
std::string desktopEntry(const std::string& targetPath, const std::string& iconPath);

}  // namespace notify::detail
