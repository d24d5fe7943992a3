// tunvora-core: a sing-box compatible proxy core for the client's documents.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "config.h"
#include "controller.h"
#include "log.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  tunvora-core run -c FILE [--disable-color]   run until SIGINT or SIGTERM\n"
    "  tunvora-core check -c FILE                    validate a configuration\n"
    "  tunvora-core version                          print the version\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool readFile(const std::string& path, std::string& out, std::string& err) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        err = std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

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

int run(const std::string& path, bool color) {
    auto cfg = load(path);
    if (!cfg) return cfg.error();
    core::log::Setup(cfg->logLevel, color, cfg->logDisabled, cfg->logTimestamp);
    std::signal(SIGPIPE, SIG_IGN);

    core::Tracker tracker;  // declared first: outlives the io_context's pending frames
    asio::io_context io(1);
    core::Server server(io, *cfg, tracker);
    if (auto r = server.listen(); !r) return configError(r.error());

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int sig) {
        if (ec) return;
        CLOG(Info, "received %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
        server.stop();
        io.stop();
    });
    server.start();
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
    if (cmd != "run" && cmd != "check") return usage();
    std::string file;
    bool color = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) {
            file = args[++i];
        } else if (args[i] == "--disable-color" && cmd == "run") {
            color = false;
        } else {
            return usage();
        }
    }
    if (file.empty()) return usage();
    if (cmd == "check") {
        auto cfg = load(file);
        return cfg ? 0 : cfg.error();
    }
    // Colour only makes sense on a terminal.
    return run(file, color && ::isatty(STDERR_FILENO));
}
