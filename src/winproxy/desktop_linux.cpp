#include "winproxy/desktop.h"

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "winproxy/proxy.h"

namespace winproxy {
namespace {

struct HostPort {
    std::string host;
    std::string port;
};

utils::Result<HostPort> splitAddress(const std::string& address) {
    auto bad = [&] { return utils::fail("invalid proxy address \"" + address + "\""); };
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return bad();
    HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
    if (hp.host.size() > 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
    if (hp.port.empty() || hp.port.size() > 5) return bad();
    for (char c : hp.port)
        if (c < '0' || c > '9') return bad();
    int port = std::atoi(hp.port.c_str());
    if (port < 1 || port > 65535) return bad();
    return hp;
}

bool onPath(const char* name) { return utils::LookPath(name).has_value(); }

// A GVariant string literal, as gsettings parses its value argument.
std::string gvariantString(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

const char* const kGnomeIgnoreHosts = "['localhost', '127.0.0.0/8', '::1']";
const char* const kKdeNoProxyFor = "localhost,127.0.0.0/8,::1";

// Everything setGnome changes; the mode last, so a restored manual mode
// never shows stale hosts.
const std::pair<const char*, const char*> kGnomeKeys[] = {
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "mode"},
};

utils::Status gsettings(const std::string& schema, const std::string& key, const std::string& value,
                        const Context& ctx) {
    return run("gsettings", {"set", schema, key, value}, ctx);
}

utils::Status setGnome(const HostPort& hp, const Context& ctx) {
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        if (auto st = gsettings(schema, "host", gvariantString(hp.host), ctx); !st) return st;
        if (auto st = gsettings(schema, "port", hp.port, ctx); !st) return st;
    }
    if (auto st = gsettings("org.gnome.system.proxy", "ignore-hosts", kGnomeIgnoreHosts, ctx); !st) return st;
    // Switched on last, so that nobody sees manual mode with stale hosts.
    return gsettings("org.gnome.system.proxy", "mode", "'manual'", ctx);
}

utils::Status resetGnome(const Context& ctx) { return gsettings("org.gnome.system.proxy", "mode", "'none'", ctx); }

utils::Result<SavedSettings> captureGnome(const Context& ctx) {
    SavedSettings s;
    s.backend = "gnome";
    s.tool = "gsettings";
    for (auto [schema, key] : kGnomeKeys) {
        // gsettings prints the value as GVariant text, which "set" takes back as it is.
        auto out = runOutput("gsettings", {"get", schema, key}, ctx);
        if (!out) return std::unexpected(out.error());
        s.values.push_back({schema, key, true, "", utils::trimSpace(*out)});
    }
    return s;
}

utils::Status restoreGnome(const SavedSettings& s, const Context& ctx) {
    for (const auto& v : s.values)
        if (auto st = gsettings(v.scope, v.key, v.value, ctx); !st) return st;
    return {};
}

const char* const kKdeGroup = "Proxy Settings";
const char* const kKdeKeys[] = {"httpProxy", "httpsProxy", "NoProxyFor", "ProxyType"};
// kreadconfig prints the default for a missing key: this one cannot be a real value.
const char* const kKdeAbsent = "\x01tunvora-absent\x01";

utils::Status kwriteconfig(const std::string& tool, const std::string& key, const std::string& value,
                           const Context& ctx) {
    return run(tool, {"--file", "kioslaverc", "--group", kKdeGroup, "--key", key, value}, ctx);
}

// Running KDE programs re-read kioslaverc on this signal. Like the WinINet
// change notice its outcome does not decide the switch: the setting is written.
void kdeReparse(const Context& ctx) {
    auto st = run("dbus-send", {"--type=signal", "/KIO/Scheduler",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"}, ctx);
    if (!st) TLOGF("[WARN] kio reparse: %s", st.error().message().c_str());
}

utils::Status setKde(const std::string& tool, const HostPort& hp, const Context& ctx) {
    std::string url = "http://" + hp.host + " " + hp.port;
    if (auto st = kwriteconfig(tool, "httpProxy", url, ctx); !st) return st;
    if (auto st = kwriteconfig(tool, "httpsProxy", url, ctx); !st) return st;
    if (auto st = kwriteconfig(tool, "NoProxyFor", kKdeNoProxyFor, ctx); !st) return st;
    if (auto st = kwriteconfig(tool, "ProxyType", "1", ctx); !st) return st;
    kdeReparse(ctx);
    return {};
}

utils::Status resetKde(const std::string& tool, const Context& ctx) {
    if (auto st = kwriteconfig(tool, "ProxyType", "0", ctx); !st) return st;
    kdeReparse(ctx);
    return {};
}

// kwriteconfig6 pairs with kreadconfig6, kwriteconfig5 with kreadconfig5.
std::string kdeReader(const std::string& writer) {
    std::string r = writer;
    r.replace(0, std::string("kwrite").size(), "kread");
    return r;
}

utils::Result<SavedSettings> captureKde(const std::string& tool, const Context& ctx) {
    SavedSettings s;
    s.backend = "kde";
    s.tool = tool;
    for (const char* key : kKdeKeys) {
        auto out = runOutput(kdeReader(tool), {"--file", "kioslaverc", "--group", kKdeGroup, "--key", key,
                                               "--default", kKdeAbsent}, ctx);
        if (!out) return std::unexpected(out.error());
        std::string value = *out;
        if (!value.empty() && value.back() == '\n') value.pop_back();
        if (value == kKdeAbsent) s.values.push_back({kKdeGroup, key, false, "", ""});
        else s.values.push_back({kKdeGroup, key, true, "", value});
    }
    return s;
}

utils::Status restoreKde(const SavedSettings& s, const Context& ctx) {
    // Only a KDE writing tool is ever run, whatever the file says.
    if (s.tool != "kwriteconfig6" && s.tool != "kwriteconfig5") return utils::fail("unknown KDE tool \"" + s.tool + "\"");
    for (const auto& v : s.values) {
        auto st = v.present ? kwriteconfig(s.tool, v.key, v.value, ctx)
                            : run(s.tool, {"--file", "kioslaverc", "--group", v.scope, "--key", v.key, "--delete"}, ctx);
        if (!st) return st;
    }
    kdeReparse(ctx);
    return {};
}

utils::Status noTool() { return utils::fail("no supported desktop proxy tool found"); }

}  // namespace

DesktopTool detectDesktopTool() {
    bool kdeSession = false;
    if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::string desktops = utils::toLower(d);
        size_t start = 0;
        while (start <= desktops.size()) {
            size_t end = desktops.find(':', start);
            if (end == std::string::npos) end = desktops.size();
            if (desktops.compare(start, end - start, "kde") == 0) kdeSession = true;
            start = end + 1;
        }
    }
    DesktopTool kde;
    for (const char* tool : {"kwriteconfig6", "kwriteconfig5"}) {
        if (onPath(tool)) {
            kde = {DesktopKind::Kde, tool};
            break;
        }
    }
    DesktopTool gnome;
    if (onPath("gsettings")) gnome = {DesktopKind::Gnome, "gsettings"};

    const DesktopTool& preferred = kdeSession ? kde : gnome;
    const DesktopTool& other = kdeSession ? gnome : kde;
    return preferred.kind != DesktopKind::None ? preferred : other;
}

utils::Status setDesktopProxy(const std::string& address, const Context& ctx) {
    auto hp = splitAddress(address);
    if (!hp) return std::unexpected(hp.error());
    DesktopTool tool = detectDesktopTool();
    switch (tool.kind) {
        case DesktopKind::Gnome: return setGnome(*hp, ctx);
        case DesktopKind::Kde: return setKde(tool.program, *hp, ctx);
        case DesktopKind::None: break;
    }
    return noTool();
}

utils::Status resetDesktopProxy(const Context& ctx) {
    DesktopTool tool = detectDesktopTool();
    switch (tool.kind) {
        case DesktopKind::Gnome: return resetGnome(ctx);
        case DesktopKind::Kde: return resetKde(tool.program, ctx);
        case DesktopKind::None: break;
    }
    return noTool();
}

utils::Result<SavedSettings> captureDesktopProxy(const Context& ctx) {
    DesktopTool tool = detectDesktopTool();
    switch (tool.kind) {
        case DesktopKind::Gnome: return captureGnome(ctx);
        case DesktopKind::Kde: return captureKde(tool.program, ctx);
        case DesktopKind::None: break;
    }
    return std::unexpected(noTool().error());
}

utils::Status restoreDesktopProxy(const SavedSettings& s, const Context& ctx) {
    if (s.backend == "gnome") return restoreGnome(s, ctx);
    if (s.backend == "kde") return restoreKde(s, ctx);
    return utils::fail("saved proxy settings of an unknown desktop \"" + s.backend + "\"");
}

}  // namespace winproxy
