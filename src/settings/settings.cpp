#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "settings/settings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "utils/defaults.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace settings {
namespace {

namespace fs = std::filesystem;

bool isFile(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

std::string userConfigDir() {
#ifdef _WIN32
    const char* v = std::getenv("APPDATA");
    return v ? v : "";
#else
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v == '/') return v;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return {};
#endif
}

bool isWebURL(const std::string& v) { return v.starts_with("https://") || v.starts_with("http://"); }

std::string dropTrailingSlash(std::string v) {
    while (v.ends_with('/') && !v.ends_with("://")) v.pop_back();
    return v;
}

}  // namespace

// owner/name with the characters a repository name may hold, so that the
// value can go into a URL path as it is.
bool ValidRepo(const std::string& v) {
    auto slash = v.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == v.size() || v.find('/', slash + 1) != std::string::npos)
        return false;
    std::string owner = v.substr(0, slash), name = v.substr(slash + 1);
    if (owner == "." || owner == ".." || name == "." || name == "..") return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '/';
    });
}

bool IsLoopbackHTTP(const std::string& url) {
    if (utils::toLower(url.substr(0, 7)) != "http://") return false;
    std::string rest = url.substr(7);
    std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.find('@') != std::string::npos) return false;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string tail = host.substr(close + 1);
        if (!tail.empty() && tail.front() != ':') return false;
        return host.substr(1, close - 1) == "::1";
    }
    host = utils::toLower(host.substr(0, host.find(':')));
    return host == "127.0.0.1" || host == "localhost";
}

namespace {

bool isIPAddress(const std::string& v) {
    unsigned char buf[16];
    return inet_pton(AF_INET, v.c_str(), buf) == 1 || inet_pton(AF_INET6, v.c_str(), buf) == 1;
}

// Standard Base64 of 32 bytes: 43 characters of the alphabet and one "=".
bool isKey32(const std::string& v) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    return v.size() == 44 && v.back() == '=' && v.find_first_not_of(alphabet) == 43;
}

utils::Status validate(const Settings& s) {
    for (auto [name, value] : {std::pair{"backend.url", &s.backendURL}, std::pair{"status.url", &s.statusURL},
                               std::pair{"release.api", &s.releaseAPI}, std::pair{"links.support", &s.supportURL},
                               std::pair{"links.website", &s.websiteURL}}) {
        if (!isWebURL(*value)) return utils::fail(std::string(name) + ": not an http(s) address");
    }
    // The core times a plain request, so the probe is http (what it measures is the path, not a handshake).
    if (!s.latencyURL.empty() && (s.latencyURL.rfind("http://", 0) != 0 || !isWebURL(s.latencyURL)))
        return utils::fail("latency.url: not an http:// address");
    if (s.releaseAPI.rfind("https://", 0) != 0 && !IsLoopbackHTTP(s.releaseAPI))
        return utils::fail("release.api: not an https address (plain http only to this machine)");
    if (!ValidRepo(s.releaseRepo)) return utils::fail("release.repo: not owner/name");
    if (!isKey32(s.releasePublicKey)) return utils::fail("release.public_key: not Base64 of a 32-byte key");
    if (s.statusCredential.empty() != s.statusKey.empty())
        return utils::fail("status.credential and status.key must be set together");
    if (!s.statusKey.empty() && s.statusKey.size() != 7) return utils::fail("status.key: must be 7 bytes");
    if (s.discordClientID.empty() ||
        !std::all_of(s.discordClientID.begin(), s.discordClientID.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return utils::fail("discord.client_id: must be digits");
    if (s.instanceKey.size() != 32) return utils::fail("app.instance_key: must be 32 characters");
    for (auto [name, value] : {std::pair{"dns.global", &s.dnsGlobal}, std::pair{"dns.global2", &s.dnsGlobal2},
                               std::pair{"dns.in_country1", &s.dnsInCountry1},
                               std::pair{"dns.in_country2", &s.dnsInCountry2}}) {
        if (!isIPAddress(*value)) return utils::fail(std::string(name) + ": not an IP address");
    }
    return {};
}

}  // namespace

Settings Defaults() {
    Settings s;
    s.backendURL = "https://api.tunvora.app";
    s.statusURL = "https://status.tunvora.app/metrics";
    s.releaseRepo = "Tunvora/APP";
    s.releaseAPI = "https://api.github.com";
    // The release signing key's public half (scripts/release-sign pubkey).
    s.releasePublicKey = "2pFBPmwvwO56CBx643ZD8kvaeW7BVxHpR6Xgx6pvmuQ=";
    s.supportURL = "https://t.me/tunvora_support";
    s.websiteURL = "https://tunvora.app";
    s.discordClientID = "1234567890123456789";
    s.instanceKey = "tunvora-single-instance-guard-01";
    s.dnsGlobal = utils::kDnsGlobal;
    s.dnsGlobal2 = utils::kDnsGlobal2;
    s.dnsInCountry1 = utils::kDnsInCountry1;
    s.dnsInCountry2 = utils::kDnsInCountry2;
    // A widely used empty-204 page on an anycast network: it answers from near
    // whichever server the request leaves through, so the figure is that
    // server's own path, and an outage of our site cannot fail every server.
    // A deployment may name its own with [latency] url.
    s.latencyURL = "http://cp.cloudflare.com/generate_204";
    return s;
}

utils::Result<Settings> LoadFrom(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return utils::fail("read settings " + path + ": cannot open");
    Settings s = Defaults();
    const std::map<std::string, std::string*> keys = {
        {"backend.url", &s.backendURL},         {"status.url", &s.statusURL},
        {"status.credential", &s.statusCredential}, {"status.key", &s.statusKey},
        {"release.repo", &s.releaseRepo},       {"release.api", &s.releaseAPI},
        {"release.public_key", &s.releasePublicKey},
        {"links.support", &s.supportURL},       {"links.website", &s.websiteURL},
        {"discord.client_id", &s.discordClientID},
        {"app.instance_key", &s.instanceKey},
        {"dns.global", &s.dnsGlobal},           {"dns.global2", &s.dnsGlobal2},
        {"dns.in_country1", &s.dnsInCountry1},  {"dns.in_country2", &s.dnsInCountry2},
        {"latency.url", &s.latencyURL},
    };
    auto bad = [&](int n, const std::string& why) {
        return utils::fail(utils::sprintf("settings %s line %d: %s", path.c_str(), n, why.c_str()));
    };

    std::string section, line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (n == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
        std::string t = utils::trimSpace(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            if (t.back() != ']') return bad(n, "unclosed section");
            section = utils::toLower(utils::trimSpace(t.substr(1, t.size() - 2)));
            continue;
        }
        auto eq = t.find('=');
        if (eq == std::string::npos) return bad(n, "expected key = value");
        std::string key = section + "." + utils::toLower(utils::trimSpace(t.substr(0, eq)));
        std::string value = utils::trimSpace(t.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        auto it = keys.find(key);
        if (it == keys.end()) return bad(n, "unknown key " + key);
        *it->second = value;
    }
    s.backendURL = dropTrailingSlash(s.backendURL);
    s.releaseAPI = dropTrailingSlash(s.releaseAPI);
    if (auto ok = validate(s); !ok) return utils::fail("settings " + path + ": " + ok.error().message());
    return s;
}

std::string FindFile() {
    if (const char* env = std::getenv("TUNVORA_SETTINGS"); env && *env) return env;
    if (auto exe = utils::ExecutablePath()) {
        std::string beside = (fs::path(*exe).parent_path() / "tunvora.ini").string();
        if (isFile(beside)) return beside;
    }
    if (std::string dir = userConfigDir(); !dir.empty()) {
        std::string user = (fs::path(dir) / "Tunvora" / "tunvora.ini").string();
        if (isFile(user)) return user;
    }
    return {};
}

const Settings& Get() {
    static const Settings loaded = [] {
        std::string path = FindFile();
        if (path.empty()) return Defaults();
        auto s = LoadFrom(path);
        if (!s) {
            TLOG("[WARN] " + s.error().message() + "; using built-in settings");
            return Defaults();
        }
        return *s;
    }();
    return loaded;
}

}  // namespace settings
