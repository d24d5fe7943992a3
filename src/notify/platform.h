#pragma once
// What notify.cpp needs from each platform.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Windows: the toast is a hidden PowerShell run of kToastScript, the texts
// passed in the environment. systemRoot is %SystemRoot% (empty: PATH search).
struct ToastCommand {
    std::string program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};
extern const char* const kToastScript;
ToastCommand toastCommand(const std::string& systemRoot, const std::string& appID, const std::string& title,
                          const std::string& body, const std::string& iconPath);
// PowerShell's -EncodedCommand form: Base64 of the script's UTF-16LE bytes.
std::string encodePowerShellCommand(std::string_view script);

// Linux desktop entries: Exec argument quoting and value escaping.
std::string desktopExecArg(std::string_view arg);
std::string desktopEntryValue(std::string_view value);
std::string desktopEntry(const std::string& targetPath, const std::string& iconPath);

}  // namespace notify::detail
