#include <windows.h>

#include <mutex>

#include "winproxy/platform.h"
#include "winproxy/proxy.h"

namespace winproxy {
namespace {

constexpr DWORD kOptionSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD kOptionRefresh = 37;          // INTERNET_OPTION_REFRESH

using InternetSetOptionWFn = BOOL(WINAPI*)(void* internet, DWORD option, void* buffer, DWORD length);

// wininet.dll is loaded on first use only, and only from System32 so that a
// planted copy beside the executable or in the working folder is never picked.
InternetSetOptionWFn internetSetOption() {
    static std::once_flag once;
    static InternetSetOptionWFn fn = nullptr;
    std::call_once(once, [] {
        HMODULE lib = ::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // Through void*: GetProcAddress returns a generic function pointer.
        if (lib) fn = reinterpret_cast<InternetSetOptionWFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "InternetSetOptionW")));
    });
    return fn;
}

}  // namespace

void notifyWinINetSettingsChanged() {
    InternetSetOptionWFn fn = internetSetOption();
    if (!fn) return;
    // Best effort: programs that miss the notice pick the settings up later.
    fn(nullptr, kOptionSettingsChanged, nullptr, 0);
    fn(nullptr, kOptionRefresh, nullptr, 0);
}

}  // namespace winproxy

namespace winproxy {

utils::Status platformSet(const std::string& address, const Context& ctx) { return setWindowsSystemProxy(address, ctx); }
utils::Status platformReset(const Context& ctx) { return resetWindowsSystemProxy(ctx); }
utils::Result<SavedSettings> platformCapture(const Context& ctx) { return captureWindowsProxy(ctx); }
utils::Status platformRestore(const SavedSettings& s, const Context& ctx) { return restoreWindowsProxy(s, ctx); }

}  // namespace winproxy
