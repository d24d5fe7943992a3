// Linux: Discord's Unix sockets discord-ipc-0..9 in its runtime folder.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
constexpr auto kIOTimeout = std::chrono::seconds(5);

// Waits until fd can take more bytes, the deadline passes or wake is poked.
utils::Status waitWritable(int fd, int wake, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return utils::fail("timed out");
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int n = ::poll(fds, 2, int(left.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return utils::fail(utils::errnoText(errno));
        }
        if (fds[1].revents) return utils::fail("interrupted");
        if (fds[0].revents) return {};
    }
}

class UnixConn final : public Conn {
public:
    UnixConn(int fd, int wakeRead, int wakeWrite) : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
    ~UnixConn() override {
        ::close(fd_);
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }

    utils::Status write(std::string_view data) override {
        auto deadline = std::chrono::steady_clock::now() + kIOTimeout;
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return utils::fail("write: " + utils::errnoText(errno));
            if (auto st = waitWritable(fd_, wakeRead_, deadline); !st) return utils::fail("write: " + st.error().message());
        }
        return {};
    }

    void interrupt() override {
        char c = 1;
        (void)!::write(wakeWrite_, &c, 1);
    }

private:
    int fd_;
    int wakeRead_, wakeWrite_;
};

std::string socketPath(const std::string& dir, int i) { return dir + "/discord-ipc-" + std::to_string(i); }

std::vector<std::string> candidateDirs() {
    std::vector<std::string> dirs;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        if (const char* v = std::getenv(name); v && *v) dirs.emplace_back(v);
    }
    dirs.emplace_back("/tmp");
    return dirs;
}

// Only a socket of this user is Discord's: in a shared folder anyone can make
// one and listen in on the connection states, or stall the client.
bool ownSocket(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP, /tmp: the first that holds a
// discord-ipc socket of this user, else the first named (so the error names a
// real place).
std::string socketDir() {
    std::vector<std::string> dirs = candidateDirs();
    for (const auto& d : dirs)
        for (int i = 0; i < 10; ++i)
            if (ownSocket(socketPath(d, i))) return d;
    return dirs.front();
}

// Never blocks: a listener whose backlog is full refuses at once instead of
// holding the caller for the whole time limit.
utils::Result<int> dialOne(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return utils::fail("dial " + path + ": path too long");
    if (struct stat st; ::lstat(path.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()))
        return utils::fail("dial " + path + ": not a socket of this user");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return utils::fail("dial " + path + ": " + utils::errnoText(errno));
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
        if (!fd) {
            last = fd.error();
            continue;
        }
        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            int err = errno;
            ::close(*fd);
            return utils::fail("discord ipc: " + utils::errnoText(err));
        }
        return std::make_unique<UnixConn>(*fd, wake[0], wake[1]);
    }
    return utils::fail("discord ipc pipe not found (" + last.message() + ")");
}

long long processID() { return static_cast<long long>(::getpid()); }

}  // namespace discord::detail
