// Linux: Discord's Unix sockets discord-ipc-0..9 in its runtime folder.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discord/platform.h"
#include "utils/strings.h"

namespace discord::detail {
namespace {

// Long enough for Discord, short enough that a stalled peer does not hold
// the client's lock for long.
constexpr int kIOTimeoutSeconds = 5;

class UnixConn final : public Conn {
public:
    explicit UnixConn(int fd) : fd_(fd) {}
    ~UnixConn() override { ::close(fd_); }

    utils::Status write(std::string_view data) override {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return utils::fail("write: timed out");
                return utils::fail("write: " + utils::errnoText(errno));
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_;
};

std::string socketPath(const std::string& dir, int i) { return dir + "/discord-ipc-" + std::to_string(i); }

// $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP, /tmp: the first that holds a
// discord-ipc socket, else the first named (so the error names a real place).
std::string socketDir() {
    std::vector<std::string> dirs;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        if (const char* v = std::getenv(name); v && *v) dirs.emplace_back(v);
    }
    dirs.emplace_back("/tmp");
    for (const auto& d : dirs) {
        for (int i = 0; i < 10; ++i) {
            struct stat st;
            if (::lstat(socketPath(d, i).c_str(), &st) == 0) return d;
        }
    }
    return dirs.front();
}

utils::Result<int> dialOne(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return utils::fail("dial " + path + ": path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return utils::fail("dial " + path + ": " + utils::errnoText(errno));
    // Bounds the connect (full backlog) as well as every write.
    timeval tv{kIOTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        ::close(fd);
        return utils::fail("dial " + path + ": " + utils::errnoText(err));
    }
    return fd;
}

}  // namespace

utils::Result<std::unique_ptr<Conn>> dialDiscord() {
    std::string dir = socketDir();
    utils::Error last;
    for (int i = 0; i < 10; ++i) {
        auto fd = dialOne(socketPath(dir, i));
        if (fd) return std::make_unique<UnixConn>(*fd);
        last = fd.error();
    }
    return utils::fail("discord ipc pipe not found (" + last.message() + ")");
}

long long processID() { return static_cast<long long>(::getpid()); }

}  // namespace discord::detail
