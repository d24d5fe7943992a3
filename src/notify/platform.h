#pragma once
// What notify.cpp needs from each platform, plus shared file helpers.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace notify::detail {

// Paths travel as UTF-8 text; these keep Windows from reading them as ANSI.
inline std::filesystem::path pathFromUtf8(std::string_view s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}
inline std::string utf8FromPath(const std::filesystem::path& p) {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// %APPDATA%\Tunvora on Windows; $XDG_DATA_HOME/Tunvora on Linux.
std::string iconFolder();
// The Start-menu .lnk on Windows; the desktop entry on Linux.
std::string shortcutPath();

utils::Status showToast(const std::string& appID, const std::string& title, const std::string& body,
                        const std::string& iconPath);

// Creates dir and its missing parents with mode 0755.
utils::Status makeDirs(const std::string& dir);
// Writes data under a temporary name beside path, sets mode 0644, renames.
utils::Status writeFileReplacing(const std::string& path, std::string_view data);

// Linux desktop entries: Exec argument quoting and value escaping.
std::string desktopExecArg(std::string_view arg);
std::string desktopEntryValue(std::string_view value);
std::string desktopEntry(const std::string& targetPath, const std::string& iconPath);

}  // namespace notify::detail
