#include "utils/paths.h"

#include "utils/files.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace utils {
namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

#ifndef _WIN32
Result<std::string> homeDir() {
    std::string h = env("HOME");
    if (h.empty()) return fail("$HOME is not defined");
    return h;
}
#endif

}  // namespace

Result<std::string> ExecutablePath() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail("GetModuleFileNameW failed");
    buf.resize(n);
    return Utf8FromPath(std::filesystem::path(buf));
#else
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("readlink /proc/self/exe: " + ec.message());
    return p.string();
#endif
}

Result<std::string> UserCacheDir() {
#ifdef _WIN32
    std::string d = env("LocalAppData");
    if (d.empty()) return fail("%LocalAppData% is not defined");
    return d;
#else
    std::string d = env("XDG_CACHE_HOME");
    if (!d.empty() && d.front() == '/') return d;
    auto h = homeDir();
    if (!h) return h;
    return *h + "/.cache";
#endif
}

Result<std::string> UserDataDir() {
#ifdef _WIN32
    std::string d = env("AppData");
    if (d.empty()) return fail("%AppData% is not defined");
    return d;
#else
    std::string d = env("XDG_DATA_HOME");
    if (!d.empty() && d.front() == '/') return d;
    auto h = homeDir();
    if (!h) return h;
    return *h + "/.local/share";
#endif
}

Result<std::string> UserConfigDir() {
#ifdef _WIN32
    return UserDataDir();
#else
    std::string d = env("XDG_CONFIG_HOME");
    if (!d.empty() && d.front() == '/') return d;
    auto h = homeDir();
    if (!h) return h;
    return *h + "/.config";
#endif
}

std::string TempDir() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    if (ec) return "/tmp";
    std::string s = Utf8FromPath(p);
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

Result<std::string> UserStateDir() {
#ifdef _WIN32
    std::string d = env("LOCALAPPDATA");
    if (d.empty()) return fail("%LocalAppData% is not defined");
    return d;
#else
    std::string d = env("XDG_STATE_HOME");
    if (!d.empty() && d.front() == '/') return d;
    auto h = homeDir();
    if (!h) return std::unexpected(h.error());
    return *h + "/.local/state";
#endif
}

bool RootOwnedExecutable(const std::string& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    auto rootOnly = [](const std::string& p, bool dir) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
        return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
    };
    if (path.empty() || path.front() != '/' || !rootOnly(path, false)) return false;
    // Every folder on the way, so nobody but root can swap a parent.
    for (auto dir = std::filesystem::path(path).parent_path();; dir = dir.parent_path()) {
        if (!rootOnly(dir.string(), true)) return false;
        if (dir == dir.root_path()) return true;
    }
#endif
}

}  // namespace utils
