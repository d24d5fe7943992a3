#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "sbox/tempfile.h"
#include "utils/files.h"

namespace sbox {

utils::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::string_view data) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = std::string(prefix) + std::to_string(rd()) + std::string(suffix);
        std::filesystem::path p = utils::PathFromUtf8(dir) / utils::PathFromUtf8(name);
        // CREATE_NEW never opens an existing file; the per-user temporary
        // folder already keeps other users out.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS) continue;
            return utils::fail("open " + utils::Utf8FromPath(p) + ": error " + std::to_string(err));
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
            return utils::fail("write " + utils::Utf8FromPath(p) + ": error " + std::to_string(err));
        }
        return utils::Utf8FromPath(p);
    }
    return utils::fail("open " + dir + "\\" + std::string(prefix) + "*" + std::string(suffix) + ": no free name");
}

}  // namespace sbox
