#pragma once
// Points the system proxy at the core's local HTTP listener and back.
//
// Windows keeps two settings: the per-user WinINet settings in the registry
// (changed with reg, then announced with InternetSetOptionW) and the
// machine-wide WinHTTP proxy (changed with netsh). On Linux the same entry
// points drive the desktop's proxy settings through its own tools.

#include <optional>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"

namespace winproxy {

// The per-user Internet settings key.
inline constexpr const char* kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Names without a dot, loopback, the connectivity probes and the vendor's domain.
inline constexpr const char* kBypassList =
    "<local>;localhost;127.0.0.1;*.msftconnecttest.com;*.msftncsi.com;*.microsoft.com";

using utils::Context;
inline Context noDeadline() { return Context::background(); }

// One setting as it was before we changed it, to be put back exactly.
struct SavedValue {
    std::string scope;     // gsettings schema, kioslaverc group, registry key
    std::string key;       // key or value name
    bool present = false;  // absent values are deleted again on restore
    std::string type;      // registry type (REG_DWORD, ...); empty elsewhere
    std::string value;     // the tool's own text for it
};
struct SavedSettings {
    std::string backend;  // "gnome", "kde", "windows"
    std::string tool;     // the writing tool, where there is a choice
    std::vector<SavedValue> values;
};

// Found on a SetSystemWideProxyHTTP error (err.find<winproxy::Unchanged>())
// when it failed before changing anything: there is nothing to undo.
struct Unchanged {};

// Both settings on / off. address is "127.0.0.1:<http port>".
//
// Crash-safe: before the first change, the current settings are saved to a
// state file (proxyStatePath), and a guardian process (see GuardianMain)
// puts them back if this process dies without resetting. Reset restores the
// saved values exactly (a user's own proxy comes back) and removes the file;
// with no saved values it switches the proxy off. Every tool run ends at
// ctx's end.
utils::Status SetSystemWideProxyHTTP(const std::string& address, const Context& ctx = noDeadline());
utils::Status ResetSystemWideProxy(const Context& ctx = noDeadline());

// $XDG_STATE_HOME/Tunvora/proxy-state.json (%LOCALAPPDATA%\Tunvora on Windows).
utils::Result<std::string> proxyStatePath();
// At start: settings left saved by a client that could not restore them
// (power loss) are put back. True when there was something to restore.
utils::Result<bool> RestoreLeftoverProxy(const Context& ctx = noDeadline());
// Call first thing in main(). In the guardian process this waits for its
// client to end, restores what is still saved and returns the exit code;
// in the client it returns nothing and allows guardians to be started (a
// program that never calls it, such as a test binary, gets none).
std::optional<int> GuardianMain();

std::string encodeSavedSettings(const SavedSettings& s);
utils::Result<SavedSettings> decodeSavedSettings(const std::string& text);

// The registry values the Windows switcher touches, and putting them back.
utils::Result<SavedSettings> captureWindowsProxy(const Context& ctx = noDeadline());
utils::Status restoreWindowsProxy(const SavedSettings& s, const Context& ctx = noDeadline());
// One value from "reg query <key> /v <name>" (ok: the tool's exit status was 0).
utils::Result<SavedValue> parseRegQuery(const std::string& key, const std::string& name, bool ok,
                                        const std::string& out);

// The Windows operations. They only build argument lists and hand them to
// run(), so they behave the same wherever reg and netsh are found on PATH.
utils::Status SetWinINetProxyHTTP(const std::string& address, const Context& ctx = noDeadline());
utils::Status ResetWinINetProxy(const Context& ctx = noDeadline());
utils::Status SetWinHTTPProxyHTTP(const std::string& address, const Context& ctx = noDeadline());
// The combined Windows operations behind SetSystemWideProxyHTTP and
// ResetSystemWideProxy on Windows: both halves always run, the first error wins.
utils::Status setWindowsSystemProxy(const std::string& address, const Context& ctx = noDeadline());
utils::Status resetWindowsSystemProxy(const Context& ctx = noDeadline());

// Tells running programs that the WinINet settings changed (no-op off Windows).
void notifyWinINetSettingsChanged();

// Runs one tool hidden and waits for it. Failure (cannot start, non-zero
// exit) reads "<program> <args joined by blanks>: <failure>; out=<output>";
// a run ended by ctx names ctx's end ("context deadline exceeded").
utils::Status run(const std::string& program, const std::vector<std::string>& args, const Context& ctx = noDeadline());
// The same, returning the tool's output on success.
utils::Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args,
                                     const Context& ctx = noDeadline());

}  // namespace winproxy
