#pragma once
// Connection toasts, and the shortcut that gives them a name and an icon.
//
// Windows: a toast under the application id, with a Start-menu shortcut that
// carries the same id. Linux: org.freedesktop.Notifications over the session
// bus, with a desktop entry named after the id. The icons are copied out of
// the payload store so that both can refer to them by path.
//
// Toast failures are returned for the caller to log; the icon and shortcut
// steps log their own, since they never stop a toast.

#include <string>
#include <string_view>

#include "utils/defaults.h"
#include "utils/error.h"

namespace notify {

// The id the shortcut (desktop entry) and every toast share.
inline constexpr const char* AppID = utils::kAppID;

inline constexpr const char* kConnectedTitle = "Tunvora Connected";
inline constexpr const char* kDisconnectedTitle = "Tunvora Disconnected";

utils::Status Connected(const std::string& body);
utils::Status Disconnected(const std::string& body);

// Rewrites the shortcut to the running program; failures are only logged.
void ensureShortcut();

// The payload as a file under the icon folder (rewritten only when missing
// or different); returns its path.
utils::Result<std::string> ensureIcon(std::string_view payloadName);

// Windows: a .lnk through the WScript.Shell object. Linux: a desktop entry.
utils::Status CreateShortcut(const std::string& shortcutPath, const std::string& targetPath,
                             const std::string& appID, const std::string& iconPath);

}  // namespace notify
