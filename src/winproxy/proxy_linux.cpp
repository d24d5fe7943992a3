#include "winproxy/desktop.h"
#include "winproxy/proxy.h"

namespace winproxy {

// Nothing caches WinINet settings here.
void notifyWinINetSettingsChanged() {}

utils::Status SetSystemWideProxyHTTP(const std::string& address) { return setDesktopProxy(address); }

utils::Status ResetSystemWideProxy() { return resetDesktopProxy(); }

}  // namespace winproxy
