#include <filesystem>
#include <system_error>

#include "utils/autostart.h"
#include "utils/files.h"
#include "utils/paths.h"

namespace utils {

std::string DesktopExecArg(const std::string& arg) {
    // Reserved characters need the quotes; inside them ", `, $ and \ take a
    // backslash. A % is a field code unless doubled, quoted or not.
    bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") == std::string::npos;
    std::string out = plain ? "" : "\"";
    for (char c : arg) {
        if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
        if (c == '%') out += '%';
    }
    if (!plain) out += '"';
    return out;
}

std::string AutostartEntry(const std::string& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tunvora\n"
           "Comment=Start Tunvora in the tray at login\n"
           "Exec=" + DesktopExecArg(exe) + " " + kAutostartFlag + "\n"
           "Icon=app.tunvora.tunvora\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Result<std::string> AutostartEntryPath() {
    auto dir = UserConfigDir();
    if (!dir) return dir;
    return (std::filesystem::path(*dir) / "autostart" / "tunvora.desktop").string();
}

Status SetAutostart(bool on) {
    auto path = AutostartEntryPath();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(*path, ec);
        if (ec) return fail("remove " + *path + ": " + ec.message());
        return {};
    }
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    if (auto st = MakeDirs(std::filesystem::path(*path).parent_path().string()); !st) return st;
    using std::filesystem::perms;
    return ReplaceFile(*path, AutostartEntry(*exe), perms::owner_read | perms::owner_write | perms::group_read |
                                                         perms::others_read);
}

bool AutostartEnabled() {
    auto path = AutostartEntryPath();
    std::error_code ec;
    return path && std::filesystem::is_regular_file(*path, ec);
}

}  // namespace utils
