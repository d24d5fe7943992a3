#pragma once
// Small helpers every test may use.

#include <string>
#include <vector>

namespace testutil {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether 127.0.0.1:port can be bound right now.
bool PortIsFree(int port);

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);

// The processes whose command line starts with prefix (a program's folder, say).
std::vector<int> ProcessesUnder(const std::string& prefix);
void WriteFile(const std::string& path, const std::string& data, int mode = 0644);

// Path of a committed fixture under tests/fixtures.
std::string Fixture(const std::string& relative);

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace testutil
