#pragma once
// The Linux side of the system proxy: the desktop's own proxy settings,
// changed through the desktop's command-line tools with winproxy::run.

#include <string>

#include "utils/error.h"
#include "winproxy/proxy.h"

namespace winproxy {

enum class DesktopKind { None, Gnome, Kde };

struct DesktopTool {
    DesktopKind kind = DesktopKind::None;
    std::string program;  // "gsettings", "kwriteconfig6" or "kwriteconfig5"
};

// Picks the tool from XDG_CURRENT_DESKTOP and what PATH offers.
DesktopTool detectDesktopTool();

utils::Status setDesktopProxy(const std::string& address, const Context& ctx = noDeadline());
utils::Status resetDesktopProxy(const Context& ctx = noDeadline());

// The current values of everything setDesktopProxy changes, and putting them back.
utils::Result<SavedSettings> captureDesktopProxy(const Context& ctx = noDeadline());
utils::Status restoreDesktopProxy(const SavedSettings& s, const Context& ctx = noDeadline());

}  // namespace winproxy
