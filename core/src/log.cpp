#include "log.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <ctime>
#include <string>

namespace core::log {

namespace {

Level gLevel = Level::Info;
bool gColor = true;
bool gDisabled = false;
bool gTimestamp = true;

const char* word(Level l) {
    switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Fatal: return "FATAL";
    }
    return "INFO";
}

const char* colour(Level l) {
    switch (l) {
    case Level::Trace:
    case Level::Debug: return "\x1b[37m";
    case Level::Info: return "\x1b[36m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
    }
}

}  // namespace

void Setup(std::string_view level, bool color, bool disabled, bool timestamp) {
    if (level == "trace") gLevel = Level::Trace;
    else if (level == "debug") gLevel = Level::Debug;
    else if (level == "warn") gLevel = Level::Warn;
    else if (level == "error") gLevel = Level::Error;
    else if (level == "fatal" || level == "panic") gLevel = Level::Fatal;
    else gLevel = Level::Info;
    gColor = color;
    gDisabled = disabled;
    gTimestamp = timestamp;
}

bool Enabled(Level level) { return !gDisabled && level >= gLevel; }

void Write(Level level, std::string_view line) {
    if (!Enabled(level)) return;
    std::string out;
    out.reserve(line.size() + 48);
    if (gTimestamp) {
        char ts[40];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
#ifdef _WIN32
        ::localtime_s(&tm, &now);
#else
        ::localtime_r(&now, &tm);
#endif
        std::strftime(ts, sizeof ts, "%z %Y-%m-%d %H:%M:%S ", &tm);
        out += ts;
    }
    if (gColor) out += colour(level);
    out += word(level);
    if (gColor) out += "\x1b[0m";
    out += ' ';
    out += line;
    out += '\n';
    // One write per line keeps lines whole when stdout and stderr share a pipe.
    std::size_t off = 0;
    while (off < out.size()) {
#ifdef _WIN32
        int n = ::_write(2, out.data() + off, static_cast<unsigned>(out.size() - off));
#else
        ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
#endif
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

void Printf(Level level, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    Write(level, std::string_view(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1)));
}

}  // namespace core::log
