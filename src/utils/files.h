#pragma once
// Folders and files the program writes. Paths travel as UTF-8 text.

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// UTF-8 text ⇄ path; on Windows a narrow path would be read as ANSI.
std::filesystem::path PathFromUtf8(std::string_view s);
std::string Utf8FromPath(const std::filesystem::path& p);

// Creates dir and its missing parents, each created one with mode 0755
// whatever the umask. Fails with "mkdir <folder>: <reason>".
Status MakeDirs(const std::string& dir);

// Creates the file anew with the given mode and writes data. Whatever has
// that name already (a stale file, a planted link) is removed first, never
// written through; a file left half-written is removed again. durable: on
// the disk before this returns (state that must survive a power loss).
Status WriteNewFile(const std::string& path, std::string_view data, std::filesystem::perms mode,
                    bool durable = false);

// Writes data under a fresh temporary name beside path, then renames it over
// path, so that readers see the old file or the new one, never a part.
Status ReplaceFile(const std::string& path, std::string_view data, std::filesystem::perms mode,
                   bool durable = false);

}  // namespace utils
