#include "winproxy/proxy.h"

#include "utils/process.h"
#include "utils/strings.h"

namespace winproxy {

utils::Result<std::string> runOutput(const std::string& program, const std::vector<std::string>& args,
                                     const Context& ctx) {
    auto describe = [&](const std::string& failure, const std::string& out) {
        return utils::fail(utils::sprintf("%s %s: %s; out=%s", program.c_str(), utils::join(args, " ").c_str(),
                                          failure.c_str(), out.c_str()));
    };
    if (ctx.done()) return describe(ctx.err(), "");
    auto res = utils::RunCollect(program, args, ctx);
    if (!res) return describe(res.error().message(), "");
    // A tool we ended says why it ended, not "signal: killed".
    if (!res->status.success() && ctx.done()) return describe(ctx.err(), res->output);
    if (!res->status.success()) return describe(res->status.text(), res->output);
    return std::move(res->output);
}

utils::Status run(const std::string& program, const std::vector<std::string>& args, const Context& ctx) {
    auto out = runOutput(program, args, ctx);
    if (!out) return std::unexpected(out.error());
    return {};
}

namespace {

utils::Status regAdd(const std::string& name, const std::string& type, const std::string& data, const Context& ctx,
                     const std::string& key = kInternetSettingsKey) {
    return run("reg", {"add", key, "/v", name, "/t", type, "/d", data, "/f"}, ctx);
}

utils::Status regDelete(const std::string& name, const Context& ctx, const std::string& key = kInternetSettingsKey) {
    return run("reg", {"delete", key, "/v", name, "/f"}, ctx);
}

// Both halves have run; the first one's error takes precedence.
utils::Status firstError(utils::Status first, utils::Status second) {
    if (!first) return first;
    return second;
}

}  // namespace

utils::Status SetWinINetProxyHTTP(const std::string& address, const Context& ctx) {
    if (auto st = regAdd("ProxyEnable", "REG_DWORD", "1", ctx); !st) return st;
    if (auto st = regAdd("ProxyServer", "REG_SZ", "http=" + address + ";https=" + address, ctx); !st) return st;
    if (auto st = regAdd("ProxyOverride", "REG_SZ", kBypassList, ctx); !st) return st;
    notifyWinINetSettingsChanged();
    return {};
}

utils::Status ResetWinINetProxy(const Context& ctx) {
    if (auto st = regAdd("ProxyEnable", "REG_DWORD", "0", ctx); !st) return st;
    // The values may already be gone (a second reset): nothing to undo then.
    (void)regDelete("ProxyServer", ctx);
    (void)regDelete("ProxyOverride", ctx);
    notifyWinINetSettingsChanged();
    return {};
}

utils::Status SetWinHTTPProxyHTTP(const std::string& address, const Context& ctx) {
    // The double quotes belong to the arguments; netsh strips them itself.
    return run("netsh", {"winhttp", "set", "proxy", "proxy-server=\"" + address + "\"",
                         std::string("bypass-list=\"") + kBypassList + "\""}, ctx);
}

utils::Status setWindowsSystemProxy(const std::string& address, const Context& ctx) {
    auto wininet = SetWinINetProxyHTTP(address, ctx);
    auto winhttp = SetWinHTTPProxyHTTP(address, ctx);
    return firstError(std::move(wininet), std::move(winhttp));
}

utils::Status resetWindowsSystemProxy(const Context& ctx) {
    auto wininet = ResetWinINetProxy(ctx);
    auto winhttp = run("netsh", {"winhttp", "reset", "proxy"}, ctx);
    return firstError(std::move(wininet), std::move(winhttp));
}

// ---- saving and restoring the registry values ----

namespace {

// Where netsh keeps the WinHTTP proxy (a binary blob reg can read and write).
constexpr const char* kWinHttpKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

struct RegName {
    const char* key;
    const char* name;
};
const RegName kSavedRegValues[] = {
    {kInternetSettingsKey, "ProxyServer"},
    {kInternetSettingsKey, "ProxyOverride"},
    {kWinHttpKey, "WinHttpSettings"},
    {kInternetSettingsKey, "ProxyEnable"},  // last: switched on only once the rest is back
};

}  // namespace

// reg query prints "    <name>    <type>    <data>"; a missing value fails with
// "unable to find". DWORD data comes as 0x.. and goes back as decimal.
utils::Result<SavedValue> parseRegQuery(const std::string& key, const std::string& name, bool ok,
                                        const std::string& out) {
    SavedValue v{key, name, false, "", ""};
    if (!ok) {
        if (utils::containsFold(out, "unable to find")) return v;
        return utils::fail("reg query " + key + " /v " + name + ": " + utils::trimSpace(out));
    }
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, name.size(), name) != 0) continue;
        size_t t = line.find_first_not_of(' ', start + name.size());
        if (t == start + name.size() || t == std::string::npos || line.compare(t, 4, "REG_") != 0) continue;
        size_t tEnd = line.find(' ', t);
        v.type = line.substr(t, tEnd - t);
        if (tEnd != std::string::npos) {
            // Exactly the four-blank separator: the data's own blanks stay.
            size_t d = tEnd;
            for (int i = 0; i < 4 && d < line.size() && line[d] == ' '; ++i) ++d;
            v.value = line.substr(d);
        }
        if (v.type == "REG_DWORD" && v.value.rfind("0x", 0) == 0)
            v.value = std::to_string(std::stoull(v.value.substr(2), nullptr, 16));
        v.present = true;
        return v;
    }
    return utils::fail("reg query " + key + " /v " + name + ": unexpected output: " + utils::trimSpace(out));
}

utils::Result<SavedSettings> captureWindowsProxy(const Context& ctx) {
    SavedSettings s;
    s.backend = "windows";
    for (const auto& rv : kSavedRegValues) {
        auto res = utils::RunCollect("reg", {"query", rv.key, "/v", rv.name}, ctx);
        if (!res) return utils::wrapErr("reg query", res.error());
        if (ctx.done()) return utils::fail("reg query: " + ctx.err());
        auto v = parseRegQuery(rv.key, rv.name, res->status.success(), res->output);
        if (!v) return std::unexpected(v.error());
        s.values.push_back(std::move(*v));
    }
    return s;
}

utils::Status restoreWindowsProxy(const SavedSettings& s, const Context& ctx) {
    if (s.backend != "windows") return utils::fail("saved proxy settings are not Windows settings");
    for (const auto& v : s.values) {
        if (v.present) {
            if (auto st = regAdd(v.key, v.type, v.value, ctx, v.scope); !st) return st;
        } else if (v.key == "WinHttpSettings") {
            if (auto st = run("netsh", {"winhttp", "reset", "proxy"}, ctx); !st) return st;
        } else {
            (void)regDelete(v.key, ctx, v.scope);  // already absent is fine
        }
    }
    notifyWinINetSettingsChanged();
    return {};
}

}  // namespace winproxy
