// The crash-safe layer of the switcher: the user's own settings are saved
// before we change anything, put back exactly on reset, and put back by a
// guardian process when we die without resetting.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "utils/files.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "winproxy/platform.h"
#include "winproxy/proxy.h"


namespace winproxy {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuardianEnv = "TUNVORA_PROXY_GUARDIAN";

std::mutex stateMu;  // the state file and the guardian
bool guardianAllowed = false;
std::unique_ptr<utils::Process> guardian;  // holds the writing end of its lifeline

std::optional<std::string> readState(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Owner-only, whole or not at all, and on the disk: it must outlive a power loss.
utils::Status writeState(const std::string& path, const std::string& data) {
    if (auto st = utils::MakeDirs(fs::path(path).parent_path().string()); !st) return st;
    return utils::ReplaceFile(path, data, fs::perms::owner_read | fs::perms::owner_write, true);
}

void startGuardianLocked(const std::string& statePath) {
    if (!guardianAllowed || guardian) return;
    utils::ProcessOptions o;
#ifdef _WIN32
    auto self = utils::ExecutablePath();
    if (!self) return;
    o.program = *self;
#else
    // The running program itself, even if its file was replaced since.
    o.program = "/proc/self/exe";
#endif
    o.env[kGuardianEnv] = statePath;
    o.inputPipe = true;
    o.detached = true;  // not ended with our process group (a terminal's Ctrl+C)
    o.output = utils::Output::Discard;
    auto p = utils::Process::start(o);
    if (!p) {
        TLOGF("[WARN] proxy guardian: %s", p.error().message().c_str());
        return;
    }
    guardian = std::move(*p);
}

// Puts the saved settings back and forgets them. Nothing saved: false.
utils::Result<bool> restoreSavedLocked(const std::string& path, const Context& ctx) {
    auto text = readState(path);
    if (!text) return false;
    auto saved = decodeSavedSettings(*text);
    std::error_code ec;
    if (!saved) {
        fs::remove(path, ec);
        return utils::wrapErr("saved proxy settings", saved.error());
    }
    if (auto st = platformRestore(*saved, ctx); !st) return std::unexpected(st.error());
    fs::remove(path, ec);
    return true;
}

}  // namespace

std::string encodeSavedSettings(const SavedSettings& s) {
    nlohmann::ordered_json j;
    j["backend"] = s.backend;
    j["tool"] = s.tool;
    j["values"] = nlohmann::ordered_json::array();
    for (const auto& v : s.values)
        j["values"].push_back({{"scope", v.scope}, {"key", v.key}, {"present", v.present}, {"type", v.type},
                               {"value", v.value}});
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

utils::Result<SavedSettings> decodeSavedSettings(const std::string& text) {
    auto parsed = utils::ParseJson(text);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& j = *parsed;
    if (!j.is_object()) return utils::fail("not a JSON object");
    auto str = [](const nlohmann::ordered_json& o, const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    SavedSettings s;
    auto backend = str(j, "backend");
    auto tool = str(j, "tool");
    auto values = j.find("values");
    if (!backend || !tool || values == j.end() || !values->is_array()) return utils::fail("missing fields");
    s.backend = *backend;
    s.tool = *tool;
    for (const auto& v : *values) {
        if (!v.is_object()) return utils::fail("bad value entry");
        auto scope = str(v, "scope"), key = str(v, "key"), type = str(v, "type"), value = str(v, "value");
        auto present = v.find("present");
        if (!scope || !key || !type || !value || present == v.end() || !present->is_boolean())
            return utils::fail("bad value entry");
        s.values.push_back({*scope, *key, present->get<bool>(), *type, *value});
    }
    return s;
}

utils::Result<std::string> proxyStatePath() {
    auto dir = utils::UserStateDir();
    if (!dir) return std::unexpected(dir.error());
    return utils::Utf8FromPath(utils::PathFromUtf8(*dir) / "Tunvora" / "proxy-state.json");
}

utils::Status SetSystemWideProxyHTTP(const std::string& address, const Context& ctx) {
    auto unchanged = [](utils::Error e) { return std::unexpected(utils::Error::tagged(std::move(e), Unchanged{})); };
    auto path = proxyStatePath();
    if (!path) return unchanged(utils::Error::wrap("save proxy settings", path.error()));
    std::lock_guard lk(stateMu);
    // Saved once: after a crash the file still holds the user's own settings,
    // not ours.
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        auto saved = platformCapture(ctx);
        if (!saved) return unchanged(saved.error());
        if (auto st = writeState(*path, encodeSavedSettings(*saved)); !st)
            return unchanged(utils::Error::wrap("save proxy settings", st.error()));
    }
    startGuardianLocked(*path);
    return platformSet(address, ctx);
}

utils::Status ResetSystemWideProxy(const Context& ctx) {
    auto path = proxyStatePath();
    std::lock_guard lk(stateMu);
    if (!path) return platformReset(ctx);
    auto restored = restoreSavedLocked(*path, ctx);
    if (restored && *restored) return {};
    if (restored) return platformReset(ctx);
    // Never leave the machine pointing at a listener that is gone; the saved
    // settings stay for the next try.
    (void)platformReset(ctx);
    return std::unexpected(restored.error());
}

utils::Result<bool> RestoreLeftoverProxy(const Context& ctx) {
    auto path = proxyStatePath();
    if (!path) return std::unexpected(path.error());
    std::lock_guard lk(stateMu);
    return restoreSavedLocked(*path, ctx);
}

std::optional<int> GuardianMain() {
    const char* statePath = std::getenv(kGuardianEnv);
    if (!statePath || !*statePath) {
        std::lock_guard lk(stateMu);
        guardianAllowed = true;
        return std::nullopt;
    }
    std::string path = statePath;
    // Our client holds the other end: end-of-file means it is gone.
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::lock_guard lk(stateMu);
    auto restored = restoreSavedLocked(path, Context::background().withTimeout(std::chrono::seconds(30)));
    if (!restored) {
        TLOGF("[proxy guardian] restore failed: %s", restored.error().message().c_str());
        return 1;
    }
    if (*restored) TLOG("[proxy guardian] restored the system proxy settings of a client that ended without resetting");
    return 0;
}

}  // namespace winproxy
