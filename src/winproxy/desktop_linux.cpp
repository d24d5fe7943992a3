#include "winproxy/desktop.h"

#include <cstdlib>
#include <string_view>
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

utils::Status gsettings(const std::string& schema, const std::string& key, const std::string& value) {
    return run("gsettings", {"set", schema, key, value});
}

utils::Status setGnome(const HostPort& hp) {
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
        if (auto st = gsettings(schema, "host", gvariantString(hp.host)); !st) return st;
        if (auto st = gsettings(schema, "port", hp.port); !st) return st;
    }
    if (auto st = gsettings("org.gnome.system.proxy", "ignore-hosts", kGnomeIgnoreHosts); !st) return st;
    // Switched on last, so that nobody sees manual mode with stale hosts.
    return gsettings("org.gnome.system.proxy", "mode", "'manual'");
}

utils::Status resetGnome() { return gsettings("org.gnome.system.proxy", "mode", "'none'"); }

utils::Status kwriteconfig(const std::string& tool, const std::string& key, const std::string& value) {
    return run(tool, {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value});
}

// Running KDE programs re-read kioslaverc on this signal. Like the WinINet
// change notice its outcome does not decide the switch: the setting is written.
void kdeReparse() {
    auto st = run("dbus-send", {"--type=signal", "/KIO/Scheduler",
                                "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
    if (!st) TLOGF("[WARN] kio reparse: %s", st.error().message().c_str());
}

utils::Status setKde(const std::string& tool, const HostPort& hp) {
    std::string url = "http://" + hp.host + " " + hp.port;
    if (auto st = kwriteconfig(tool, "httpProxy", url); !st) return st;
    if (auto st = kwriteconfig(tool, "httpsProxy", url); !st) return st;
    if (auto st = kwriteconfig(tool, "NoProxyFor", kKdeNoProxyFor); !st) return st;
    if (auto st = kwriteconfig(tool, "ProxyType", "1"); !st) return st;
    kdeReparse();
    return {};
}

utils::Status resetKde(const std::string& tool) {
    if (auto st = kwriteconfig(tool, "ProxyType", "0"); !st) return st;
    kdeReparse();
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

utils::Status setDesktopProxy(const std::string& address) {
    auto hp = splitAddress(address);
    if (!hp) return std::unexpected(hp.error());
    DesktopTool tool = detectDesktopTool();
    switch (tool.kind) {
        case DesktopKind::Gnome: return setGnome(*hp);
        case DesktopKind::Kde: return setKde(tool.program, *hp);
        case DesktopKind::None: break;
    }
    return noTool();
}

utils::Status resetDesktopProxy() {
    DesktopTool tool = detectDesktopTool();
    switch (tool.kind) {
        case DesktopKind::Gnome: return resetGnome();
        case DesktopKind::Kde: return resetKde(tool.program);
        case DesktopKind::None: break;
    }
    return noTool();
}

}  // namespace winproxy
