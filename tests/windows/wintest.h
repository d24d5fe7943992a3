#pragma once
// Helpers of the Windows tests.

#include <string>

namespace wintest {

// The folder of the test executable; the probe program sits beside it.
std::string exeDir();
std::string probePath();

// A fresh folder under %TEMP%, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

std::string readFile(const std::string& path);

// The text with its CR LF line ends made LF.
std::string unixLines(std::string s);

// Sets an environment variable for this process and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace wintest
