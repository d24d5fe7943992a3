// tunvora-core: a sing-box compatible proxy core for the client's documents.

#ifdef _WIN32
#include <io.h>
#include <winsock2.h>  // before windows.h, as Asio needs
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#ifndef _WIN32
#include <asio/posix/stream_descriptor.hpp>
#endif
#include <asio/use_awaitable.hpp>

#include "config.h"
#include "controller.h"
#include "log.h"
#include "server.h"
#include "tun/killswitch.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  tunvora-core run -c FILE [--disable-color] [--stdin-lifeline] [--kill-switch]\n"
    "                              run until SIGINT, SIGTERM or SIGHUP; with --stdin-lifeline\n"
    "                              also until standard input reaches its end (a \"q\" on it\n"
    "                              first says goodbye); --kill-switch: with a TUN inbound,\n"
    "                              block every other way out, and keep the block when the\n"
    "                              lifeline ends without a goodbye\n"
    "  tunvora-core check -c FILE  validate a configuration\n"
    "  tunvora-core unblock        lift the kill switch's block\n"
    "  tunvora-core version        print the version\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

#ifdef _WIN32
// Regular files only, and no larger than the reader accepts.
bool readFile(const std::string& path, std::string& out, std::string& err) {
    std::error_code ec;
    auto p = std::filesystem::u8path(path);
    if (!std::filesystem::is_regular_file(p, ec)) {
        err = ec ? ec.message() : "not a regular file";
        return false;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        err = "cannot open";
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), {});
    if (out.size() > core::kMaxDocumentSize) {
        err = "larger than " + std::to_string(core::kMaxDocumentSize >> 20) + " MiB";
        return false;
    }
    return true;
}
#else
// Regular files only, and no larger than the reader accepts: a FIFO would
// block and /dev/zero never ends.
bool readFile(const std::string& path, std::string& out, std::string& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    struct stat st{};
    bool ok = false;
    if (::fstat(fd, &st) != 0) {
        err = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        err = "not a regular file";
    } else {
        // Sized by the file, not the limit: a zero-filled buffer of the
        // limit's size would be most of the core's peak memory. It grows if
        // the file does, to one byte past the limit, which tells it is over.
        const std::size_t cap = core::kMaxDocumentSize + 1;
        out.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), cap - 1) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == out.size()) out.resize(std::min(cap, out.size() * 2));
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                err = std::strerror(errno);
                break;
            }
            got += static_cast<std::size_t>(n);
            if (n == 0 || got == cap) {
                ok = true;
                break;
            }
        }
        out.resize(got);
        if (ok && got > core::kMaxDocumentSize) {
            err = "larger than " + std::to_string(core::kMaxDocumentSize >> 20) + " MiB";
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}
#endif

int configError(const std::string& text) {
    std::fprintf(stderr, "config error: %s\n", text.c_str());
    return 1;
}

std::expected<core::Config, int> load(const std::string& path) {
    std::string text;
    std::string err;
    if (!readFile(path, text, err)) return std::unexpected(configError("read " + path + ": " + err));
    auto cfg = core::ParseConfig(text);
    if (!cfg) return std::unexpected(configError(cfg.error()));
    if (auto why = core::Unsupported(*cfg); !why.empty()) return std::unexpected(configError(why));
    return std::move(*cfg);
}

#ifdef _WIN32
// The lifeline: a thread blocked reading a duplicate of standard input posts
// the shutdown when the client's end goes. At exit its read is cancelled.
using Lifeline = HANDLE;

struct StdinWatch {
    HANDLE in = nullptr;
    HANDLE thread = nullptr;
    asio::io_context* io = nullptr;
    std::function<void()> ended;  // run on the io_context's thread

    static DWORD WINAPI loop(void* self) {
        auto* w = static_cast<StdinWatch*>(self);
        char buf[512];
        DWORD n = 0;
        bool goodbye = false;
        while (ReadFile(w->in, buf, sizeof buf, &n, nullptr) && n > 0) {
            if (std::memchr(buf, 'q', n)) goodbye = true;
        }
        if (GetLastError() == ERROR_OPERATION_ABORTED) return 0;
        // Without a goodbye the client was killed: a block stays up.
        core::tun::KeepKillSwitchOnExit(!goodbye);
        asio::post(*w->io, w->ended);
        return 0;
    }
    bool start() {
        thread = CreateThread(nullptr, 0, loop, this, 0, nullptr);
        return thread != nullptr;
    }
    ~StdinWatch() {
        if (thread) {
            CancelSynchronousIo(thread);
            WaitForSingleObject(thread, 2000);
            CloseHandle(thread);
        }
        if (in) CloseHandle(in);
    }
};
#else
using Lifeline = int;

// Returns at end-of-file (or an error) on standard input; false when
// cancelled. A "q" read before the end is the client's goodbye (*goodbye).
// The descriptor is a duplicate left blocking: stdin's file description may
// be shared with the parent. Kinds epoll refuses (files, /dev/null) report an
// error at once, which counts as the end.
asio::awaitable<bool> stdinEnded(asio::posix::stream_descriptor& in, bool* goodbye) {
    for (;;) {
        auto [ec] = co_await in.async_wait(asio::posix::descriptor_base::wait_read,
                                           asio::experimental::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return false;
        if (ec) co_return true;
        char buf[512];
        ssize_t n = ::read(in.native_handle(), buf, sizeof buf);
        if (n > 0 && std::memchr(buf, 'q', static_cast<std::size_t>(n))) *goodbye = true;
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) co_return true;
    }
}
#endif

// lifeline: with --stdin-lifeline, a duplicate of standard input taken before
// anything else was opened (a closed stdin would otherwise be the first file
// or socket we open); -1 when stdin was unusable.
int run(const std::string& path, bool color, std::optional<Lifeline> lifeline, bool killSwitch) {
    auto cfg = load(path);
    if (!cfg) return cfg.error();
    if (cfg->route) {
        bool perApp = std::any_of(cfg->route->rules.begin(), cfg->route->rules.end(), [](const core::RouteRule& r) {
            return !r.processName.empty() || !r.processPath.empty();
        });
        for (auto& t : cfg->tun) t.perApp = perApp;
    }
    if (killSwitch) {
        std::vector<core::TunInbound::Server> servers;
        for (const auto& o : cfg->outbounds)
            if (!o.server.empty() && o.serverPort != 0) servers.push_back({o.server, o.serverPort});
        for (auto& t : cfg->tun) {
            if (!t.autoRoute) continue;
            t.killSwitch = true;
            t.killSwitchServers = servers;
        }
    }
    core::log::Setup(cfg->logLevel, color, cfg->logDisabled, cfg->logTimestamp);
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif

    core::Tracker tracker;  // declared first: outlives the io_context's pending frames
    asio::io_context io(1);
    core::Server server(io, *cfg, tracker);
    if (auto r = server.listen(); !r) return configError(r.error());

    auto shutdown = [&](const char* why) {
        CLOG(Info, "%s, shutting down", why);
        server.stop();
        io.stop();
    };
#ifdef SIGHUP
    // SIGHUP (the terminal went away) ends the core the same orderly way.
    asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
#else
    asio::signal_set signals(io, SIGINT, SIGTERM);
#endif
    signals.async_wait([&](const asio::error_code& ec, int sig) {
        if (!ec) shutdown(sig == SIGINT ? "received SIGINT" : sig == SIGTERM ? "received SIGTERM" : "received SIGHUP");
    });
    server.start();
    // The client holds the other end: when it goes, so do we.
#ifdef _WIN32
    StdinWatch watch;
    if (lifeline) {
        watch.in = *lifeline;
        watch.io = &io;
        watch.ended = [&] { shutdown("standard input closed"); };
        if (!watch.in || !watch.start()) shutdown("standard input unusable");
    }
#else
    std::optional<asio::posix::stream_descriptor> in;
    if (lifeline) {
        asio::error_code ec;
        if (*lifeline >= 0) in.emplace(io).assign(*lifeline, ec);
        if (*lifeline < 0 || ec) {
            if (*lifeline >= 0) ::close(*lifeline);
            shutdown("standard input unusable");
        } else {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                bool goodbye = false;
                if (!co_await stdinEnded(*in, &goodbye)) co_return;
                // Without a goodbye the client was killed: a block stays up.
                core::tun::KeepKillSwitchOnExit(!goodbye);
                shutdown("standard input closed");
            }, asio::detached);
        }
    }
#endif
    io.run();
    CLOG(Info, "sing-box stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& cmd = args[0];
    if (cmd == "version" && args.size() == 1) {
        std::printf("sing-box version %s\n\nEnvironment: tunvora-core (C++, Asio, OpenSSL)\n", core::kVersion);
        return 0;
    }
    if (cmd == "unblock" && args.size() == 1) {
        auto r = core::tun::RemoveKillSwitch();
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
        return 0;
    }
    if (cmd != "run" && cmd != "check") return usage();
    std::string file;
    bool color = true;
    bool lifeline = false;
    bool killSwitch = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) {
            file = args[++i];
        } else if (args[i] == "--disable-color" && cmd == "run") {
            color = false;
        } else if (args[i] == "--stdin-lifeline" && cmd == "run") {
            lifeline = true;
        } else if (args[i] == "--kill-switch" && cmd == "run") {
            killSwitch = true;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();
    if (cmd == "check") {
        auto cfg = load(file);
        return cfg ? 0 : cfg.error();
    }
#ifdef _WIN32
    std::optional<Lifeline> stdinCopy;
    if (lifeline) {
        HANDLE dup = nullptr;
        HANDLE self = GetCurrentProcess();
        if (!DuplicateHandle(self, GetStdHandle(STD_INPUT_HANDLE), self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) dup = nullptr;
        stdinCopy = dup;
    }
    // Colour only makes sense on a terminal.
    return run(file, color && ::_isatty(2), stdinCopy, killSwitch);
#else
    // Colour only makes sense on a terminal.
    std::optional<Lifeline> lifelineFd;
    if (lifeline) lifelineFd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    return run(file, color && ::isatty(STDERR_FILENO), lifelineFd, killSwitch);
#endif
}
