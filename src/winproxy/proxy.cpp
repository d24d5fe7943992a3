#include "winproxy/proxy.h"

#include "utils/process.h"
#include "utils/strings.h"

namespace winproxy {

utils::Status run(const std::string& program, const std::vector<std::string>& args) {
    auto describe = [&](const std::string& failure, const std::string& out) {
        return utils::fail(utils::sprintf("%s %s: %s; out=%s", program.c_str(), utils::join(args, " ").c_str(),
                                          failure.c_str(), out.c_str()));
    };
    auto res = utils::RunCollect(program, args);
    if (!res) return describe(res.error().message(), "");
    if (!res->status.success()) return describe(res->status.text(), res->output);
    return {};
}

namespace {

utils::Status regAdd(const std::string& name, const char* type, const std::string& data) {
    return run("reg", {"add", kInternetSettingsKey, "/v", name, "/t", type, "/d", data, "/f"});
}

utils::Status regDelete(const std::string& name) {
    return run("reg", {"delete", kInternetSettingsKey, "/v", name, "/f"});
}

// Both halves have run; the first one's error takes precedence.
utils::Status firstError(utils::Status first, utils::Status second) {
    if (!first) return first;
    return second;
}

}  // namespace

utils::Status SetWinINetProxyHTTP(const std::string& address) {
    if (auto st = regAdd("ProxyEnable", "REG_DWORD", "1"); !st) return st;
    if (auto st = regAdd("ProxyServer", "REG_SZ", "http=" + address + ";https=" + address); !st) return st;
    if (auto st = regAdd("ProxyOverride", "REG_SZ", kBypassList); !st) return st;
    notifyWinINetSettingsChanged();
    return {};
}

utils::Status ResetWinINetProxy() {
    if (auto st = regAdd("ProxyEnable", "REG_DWORD", "0"); !st) return st;
    // The values may already be gone (a second reset): nothing to undo then.
    (void)regDelete("ProxyServer");
    (void)regDelete("ProxyOverride");
    notifyWinINetSettingsChanged();
    return {};
}

utils::Status SetWinHTTPProxyHTTP(const std::string& address) {
    // The double quotes belong to the arguments; netsh strips them itself.
    return run("netsh", {"winhttp", "set", "proxy", "proxy-server=\"" + address + "\"",
                         std::string("bypass-list=\"") + kBypassList + "\""});
}

utils::Status setWindowsSystemProxy(const std::string& address) {
    auto wininet = SetWinINetProxyHTTP(address);
    auto winhttp = SetWinHTTPProxyHTTP(address);
    return firstError(std::move(wininet), std::move(winhttp));
}

utils::Status resetWindowsSystemProxy() {
    auto wininet = ResetWinINetProxy();
    auto winhttp = run("netsh", {"winhttp", "reset", "proxy"});
    return firstError(std::move(wininet), std::move(winhttp));
}

}  // namespace winproxy
