// The programs with a titled main window on Windows: tasklist names every
// process with its session, PowerShell names those owning such a window.

#include "gui/appvpn.h"

namespace gui {
namespace {

constexpr const char* kForegroundQuery =
    "Get-Process | Where-Object { $_.MainWindowHandle -ne 0 -and $_.MainWindowTitle -ne '' } | "
    "Select-Object -ExpandProperty ProcessName";

}  // namespace

std::set<std::string> foregroundProcessNamesWindows(const utils::Context& ctx) {
    auto out = commandOutputHidden("powershell", {"-NoProfile", "-Command", kForegroundQuery}, ctx);
    // Without the query nothing passes the filter, which the picker reports.
    if (!out) return {};
    return foregroundNamesFromOutput(*out);
}

utils::Result<std::vector<std::string>> listRunningAppsWindows(const utils::Context& ctx) {
    auto out = commandOutputHidden("tasklist", {"/FO", "CSV", "/NH"}, ctx);
    if (!out) return utils::wrapErr("list running apps", out.error());
    auto records = parseCSV(*out);
    if (!records) return utils::wrapErr("parse running apps", records.error());
    return filterRunningApps(*records, foregroundProcessNamesWindows(ctx));
}

}  // namespace gui
