#include "utils/files.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "utils/ports.h"
#include "utils/strings.h"

namespace utils {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> osError(const char* op, const std::string& path, const std::error_code& ec) {
    return fail(std::string(op) + " " + path + ": " + ec.message());
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

}  // namespace

fs::path PathFromUtf8(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string Utf8FromPath(const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

Status MakeDirs(const std::string& dir) {
    if (dir.empty()) return {};
    const fs::path target = PathFromUtf8(dir);
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path p = target; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) && ec) return osError("mkdir", Utf8FromPath(*it), ec);
        fs::permissions(*it, fs::perms(0755), ec);
    }
    if (!fs::is_directory(target, ec)) return osError("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
    return {};
}

Status WriteNewFile(const std::string& path, std::string_view data, fs::perms mode, bool durable) {
    const fs::path p = PathFromUtf8(path);
    std::error_code ec;
    fs::remove(p, ec);
    errno = 0;
#ifdef _WIN32
    File f(_wfopen(p.c_str(), L"wb"));  // older C runtimes lack "x"
#else
    File f(std::fopen(p.c_str(), "wbxe"));  // exclusive, close-on-exec
#endif
    if (!f) return osError("open", path, lastError());
    auto failAndRemove = [&](const char* op, std::error_code why) {
        f.reset();
        std::error_code ignored;
        fs::remove(p, ignored);
        return osError(op, path, why);
    };
    fs::permissions(p, mode, fs::perm_options::replace, ec);
    if (ec) return failAndRemove("chmod", ec);
    if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size() || std::fflush(f.get()) != 0)
        return failAndRemove("write", lastError());
#ifdef _WIN32
    if (durable && _commit(_fileno(f.get())) != 0) return failAndRemove("sync", lastError());
#else
    if (durable && ::fsync(fileno(f.get())) != 0) return failAndRemove("sync", lastError());
#endif
    if (std::fclose(f.release()) != 0) {
        ec = lastError();
        std::error_code ignored;
        fs::remove(p, ignored);
        return osError("close", path, ec);
    }
    return {};
}

Status ReplaceFile(const std::string& path, std::string_view data, fs::perms mode, bool durable) {
    // A random part keeps two writers of the same file off each other's temporary.
    auto suffix = RandomHex16();
    if (!suffix) return fail(suffix.error());
    const std::string tmp = path + ".tmp-" + suffix->substr(0, 8);
    if (auto st = WriteNewFile(tmp, data, mode, durable); !st) return st;
    std::error_code ec;
    fs::rename(PathFromUtf8(tmp), PathFromUtf8(path), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(PathFromUtf8(tmp), ignored);
        return fail("rename " + tmp + " " + path + ": " + ec.message());
    }
    return {};
}

}  // namespace utils
