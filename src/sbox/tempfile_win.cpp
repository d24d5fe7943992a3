#include <windows.h>

#include <filesystem>
#include <random>

#include "sbox/tempfile.h"

namespace sbox {

utils::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::string_view data) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + std::to_string(rd()) + std::string(suffix);
        std::filesystem::path p = std::filesystem::u8path(dir) / std::filesystem::u8path(name);
        // The per-user temporary folder already keeps other users out.
        HANDLE h = CreateFileW(p.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return utils::fail("open " + p.u8string() + ": error " + std::to_string(GetLastError()));
        }
        bool ok = true;
        while (ok && !data.empty()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
            ok = WriteFile(h, data.data(), chunk, &n, nullptr) && n > 0;
            if (ok) data.remove_prefix(n);
        }
        DWORD err = GetLastError();
        CloseHandle(h);
        if (!ok) {
            DeleteFileW(p.wstring().c_str());
            return utils::fail("write " + p.u8string() + ": error " + std::to_string(err));
        }
        return p.u8string();
    }
    return utils::fail("open " + dir + "\\" + std::string(prefix) + "*" + std::string(suffix) + ": too many attempts");
}

}  // namespace sbox
