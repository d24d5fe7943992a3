#include "notify/notify.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "assets/assets.h"
#include "notify/platform.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/strings.h"

#ifndef _WIN32
#include <sys/stat.h>

#include <cerrno>
#endif

namespace fs = std::filesystem;

namespace notify {
namespace {

constexpr const char* kConnectedIcon = "ico/connected.ico";
constexpr const char* kDisconnectedIcon = "ico/disconnect.ico";

constexpr fs::perms kFilePerms = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;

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

namespace detail {

utils::Status makeDirs(const std::string& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::path p = pathFromUtf8(dir);
    if (fs::is_directory(p, ec)) return {};
    if (p.has_relative_path() && p.parent_path() != p) {
        if (auto st = makeDirs(utf8FromPath(p.parent_path())); !st) return st;
    }
#ifdef _WIN32
    fs::create_directory(p, ec);
    if (ec && !fs::is_directory(p)) return utils::fail("mkdir " + dir + ": " + ec.message());
#else
    if (::mkdir(dir.c_str(), 0755) != 0 && !(errno == EEXIST && fs::is_directory(p, ec)))
        return utils::fail("mkdir " + dir + ": " + utils::errnoText(errno));
#endif
    return {};
}

utils::Status writeFileReplacing(const std::string& path, std::string_view data) {
    std::random_device rd;
    fs::path target = pathFromUtf8(path);
    fs::path tmp = target;
    tmp += utils::sprintf(".tmp-%08x", static_cast<unsigned>(rd()));
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::out | std::ios::noreplace);
        if (!out) return utils::fail("write " + path + ": cannot create " + utf8FromPath(tmp));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            return utils::fail("write " + path + ": write failed");
        }
    }
    std::error_code ec;
    fs::permissions(tmp, kFilePerms, fs::perm_options::replace, ec);
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return utils::fail("write " + path + ": " + ec.message());
    }
    return {};
}

}  // namespace detail

utils::Status Connected(const std::string& body) { return toast(kConnectedTitle, kConnectedIcon, body); }

utils::Status Disconnected(const std::string& body) { return toast(kDisconnectedTitle, kDisconnectedIcon, body); }

utils::Result<std::string> ensureIcon(std::string_view payloadName) {
    fs::path target = detail::pathFromUtf8(detail::iconFolder()) / detail::pathFromUtf8(payloadName).make_preferred();
    if (auto st = detail::makeDirs(detail::utf8FromPath(target.parent_path())); !st) return std::unexpected(st.error());
    auto bytes = assets::GetAsset(payloadName);
    if (!bytes) return std::unexpected(bytes.error());

    auto existing = readFile(target);
    std::string want = sha1(*bytes);
    if (!existing || want.empty() || sha1(*existing) != want) {
        if (auto st = detail::writeFileReplacing(detail::utf8FromPath(target), *bytes); !st)
            return std::unexpected(st.error());
    }
    std::error_code ec;
    fs::permissions(target, kFilePerms, fs::perm_options::replace, ec);
    return detail::utf8FromPath(target);
}

void ensureShortcut() {
    std::string program;
    if (auto exe = utils::ExecutablePath()) {
        std::error_code ec;
        fs::path resolved = fs::canonical(detail::pathFromUtf8(*exe), ec);
        if (!ec) program = detail::utf8FromPath(resolved);
    }
    std::string icon;
    if (auto p = ensureIcon(kConnectedIcon)) icon = *p;
    auto st = CreateShortcut(detail::shortcutPath(), program, AppID, icon);
    if (!st) TLOGF("[WARN] notify shortcut: %s", st.error().message().c_str());
}

}  // namespace notify
