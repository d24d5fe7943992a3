#pragma once
// Points the system proxy at the core's local HTTP listener and back.
//
// Windows keeps two settings: the per-user WinINet settings in the registry
// (changed with reg, then announced with InternetSetOptionW) and the
// machine-wide WinHTTP proxy (changed with netsh). On Linux the same entry
// points drive the desktop's proxy settings through its own tools.

#include <string>
#include <vector>

#include "utils/error.h"

namespace winproxy {

// The per-user Internet settings key.
inline constexpr const char* kInternetSettingsKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Names without a dot, loopback, the connectivity probes and the vendor's domain.
inline constexpr const char* kBypassList =
    "<local>;localhost;127.0.0.1;*.msftconnecttest.com;*.msftncsi.com;*.microsoft.com";

// Both settings on / off. address is "127.0.0.1:<http port>".
utils::Status SetSystemWideProxyHTTP(const std::string& address);
utils::Status ResetSystemWideProxy();

// The Windows operations. They only build argument lists and hand them to
// run(), so they behave the same wherever reg and netsh are found on PATH.
utils::Status SetWinINetProxyHTTP(const std::string& address);
utils::Status ResetWinINetProxy();
utils::Status SetWinHTTPProxyHTTP(const std::string& address);
// The combined Windows operations behind SetSystemWideProxyHTTP and
// ResetSystemWideProxy on Windows: both halves always run, the first error wins.
utils::Status setWindowsSystemProxy(const std::string& address);
utils::Status resetWindowsSystemProxy();

// Tells running programs that the WinINet settings changed (no-op off Windows).
void notifyWinINetSettingsChanged();

// Runs one tool hidden and waits for it. Failure (cannot start, non-zero
// exit) reads "<program> <args joined by blanks>: <failure>; out=<output>".
utils::Status run(const std::string& program, const std::vector<std::string>& args);

}  // namespace winproxy
