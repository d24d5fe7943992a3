#include "notify/notify.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "assets/assets.h"
#include "notify/platform.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace fs = std::filesystem;

namespace notify {
namespace {

constexpr const char* kConnectedIcon = "ico/connected.ico";
constexpr const char* kDisconnectedIcon = "ico/disconnect.ico";

std::string sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<const char*>(md), len);
}

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

utils::Status toast(const char* title, const char* iconPayload, const std::string& body) {
    ensureShortcut();
    std::string icon;
    if (auto p = ensureIcon(iconPayload)) {
        icon = *p;
    } else {
        // Only the icon is lost; the toast still goes out.
        TLOGF("[WARN] notify icon: %s", p.error().message().c_str());
    }
    // The caller logs a failed toast; it never affects the tunnel.
    return detail::showToast(AppID, title, body, icon);
}

}  // namespace

utils::Status Connected(const std::string& body) { return toast(kConnectedTitle, kConnectedIcon, body); }

utils::Status Disconnected(const std::string& body) { return toast(kDisconnectedTitle, kDisconnectedIcon, body); }

utils::Result<std::string> ensureIcon(std::string_view payloadName) {
    fs::path target = utils::PathFromUtf8(detail::iconFolder()) / utils::PathFromUtf8(payloadName).make_preferred();
    if (auto st = utils::MakeDirs(utils::Utf8FromPath(target.parent_path())); !st) return std::unexpected(st.error());
    auto bytes = assets::GetAsset(payloadName);
    if (!bytes) return std::unexpected(bytes.error());

    auto existing = readFile(target);
    std::string want = sha1(*bytes);
    if (!existing || want.empty() || sha1(*existing) != want) {
        if (auto st = utils::ReplaceFile(utils::Utf8FromPath(target), *bytes, detail::kFilePerms); !st)
            return std::unexpected(st.error());
    }
    std::error_code ec;
    fs::permissions(target, detail::kFilePerms, fs::perm_options::replace, ec);
    return utils::Utf8FromPath(target);
}

void ensureShortcut() {
    std::string program;
    if (auto exe = utils::ExecutablePath()) {
        std::error_code ec;
        fs::path resolved = fs::canonical(utils::PathFromUtf8(*exe), ec);
        if (!ec) program = utils::Utf8FromPath(resolved);
    }
    std::string icon;
    if (auto p = ensureIcon(kConnectedIcon)) icon = *p;
    auto st = CreateShortcut(detail::shortcutPath(), program, AppID, icon);
    if (!st) TLOGF("[WARN] notify shortcut: %s", st.error().message().c_str());
}

}  // namespace notify
