/*
 * Passes the four platform hooks straight to the desktop proxy functions, handing arguments,
 * deadline and results through unchanged, and defines the WinINet notice as an empty call so its
 * callers need no platform check.
 */
#include "winproxy/desktop.h"
#include "winproxy/platform.h"
#include "winproxy/proxy.h"

namespace winproxy {

// Nothing caches WinINet settings here.
void notifyWinINetSettingsChanged() {}

}  // namespace winproxy

namespace winproxy {

utils::Status platformSet(const std::string& address, const Context& ctx) { return setDesktopProxy(address, ctx); }
utils::Status platformReset(const Context& ctx) { return resetDesktopProxy(ctx); }
utils::Result<SavedSettings> platformCapture(const Context& ctx) { return captureDesktopProxy(ctx); }
utils::Status platformRestore(const SavedSettings& s, const Context& ctx) { return restoreDesktopProxy(s, ctx); }

}  // namespace winproxy
