#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "sbox/tempfile.h"

namespace sbox {
namespace {

std::filesystem::path fromUtf8(std::string_view s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }

std::string toUtf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace

utils::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::string_view data) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + std::to_string(rd()) + std::string(suffix);
        std::filesystem::path p = fromUtf8(dir) / fromUtf8(name);
        // CREATE_NEW never opens an existing file; the per-user temporary
        // folder already keeps other users out.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS) continue;
            return utils::fail("open " + toUtf8(p) + ": error " + std::to_string(err));
        }
        bool ok = true;
        while (ok && !data.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
            ok = WriteFile(h, data.data(), chunk, &n, nullptr) && n > 0;
            if (ok) data.remove_prefix(n);
        }
        DWORD err = GetLastError();
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileW(p.c_str());
            return utils::fail("write " + toUtf8(p) + ": error " + std::to_string(err));
        }
        return toUtf8(p);
    }
    return utils::fail("open " + dir + "\\" + std::string(prefix) + "*" + std::string(suffix) + ": no free name");
}

}  // namespace sbox
