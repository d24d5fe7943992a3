/*
 * Finds the test executable and its probe, and gives the tests temporary folders, file contents
 * and environment variables. Paths are held as UTF-8 strings and become fs::path only for the file
 * calls. TempDir and ScopedEnv act in the constructor and undo it in the destructor, so the
 * objects must outlive whatever uses them.
 */
#include "wintest.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "utils/files.h"
#include "utils/paths.h"

namespace fs = std::filesystem;

namespace wintest {

std::string exeDir() {
    auto exe = utils::ExecutablePath();
    return exe ? utils::Utf8FromPath(utils::PathFromUtf8(*exe).parent_path()) : ".";
}

std::string probePath() { return exeDir() + "\\win_probe.exe"; }

TempDir::TempDir() {
    std::random_device rd;
    fs::path p = utils::PathFromUtf8(utils::TempDir()) / utils::PathFromUtf8("tunvora-wintest-" + std::to_string(rd()));
    fs::create_directories(p);
    path_ = utils::Utf8FromPath(p);
}

TempDir::~TempDir() {
    // The error_code form keeps remove_all from throwing in a destructor; what cannot be deleted
    // stays behind.
    std::error_code ec;
    fs::remove_all(utils::PathFromUtf8(path_), ec);
}

std::string readFile(const std::string& path) {
    std::ifstream in(utils::PathFromUtf8(path), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string unixLines(std::string s) {
    std::string out;
    // Only a CR right before an LF goes: "a\r\r\nb" becomes "a\r\nb".
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // Copied before the variable is overwritten, since getenv's pointer may not outlast the
    // change.
    if (const char* v = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = v;
    }
    _putenv_s(name_.c_str(), value.c_str());
}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

}  // namespace wintest
