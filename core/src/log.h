#pragma once
// Human-readable log lines on standard error: timestamp, level word, then
// the component ("inbound/socks[socks-in]") and the message.

#include <cstdarg>
#include <string_view>

namespace core::log {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal };

// level: a sing-box level word; "panic" counts as fatal.
void Setup(std::string_view level, bool color, bool disabled, bool timestamp);
bool Enabled(Level level);
void Write(Level level, std::string_view line);
#ifdef __MINGW32__
[[gnu::format(gnu_printf, 2, 3)]]  // the C99 formats of mingw's C++ runtime
#else
[[gnu::format(printf, 2, 3)]]
#endif
void Printf(Level level, const char* fmt, ...);

}  // namespace core::log

#define CLOG(level, ...)                                                                 \
    do {                                                                                 \
        if (::core::log::Enabled(::core::log::Level::level)) ::core::log::Printf(::core::log::Level::level, __VA_ARGS__); \
    } while (0)
