#pragma once
// The one process-wide logger. Every package logs through these macros.
//
// Default destination: standard error, prefixed "YYYY/MM/DD HH:MM:SS ".
// After setFile(): that file only, prefixed
// "YYYY/MM/DD HH:MM:SS.uuuuuu file.cpp:LINE: ".

#include <cstdio>
#include <string>
#include <string_view>

#include "utils/strings.h"

namespace utils::log {

enum class Flags { Standard, FileLine };

// Writes one message (a line feed is added unless it already ends in one).
void write(const char* file, int line, std::string_view message);

// Makes fp the only destination with the long prefix; nullptr restores stderr.
// The logger does not own fp.
void setFile(std::FILE* fp);

// Formats one line exactly as written (without a trailing line feed handling).
std::string formatLine(Flags flags, const char* file, int line, std::string_view message,
                       long long unixMicros);

}  // namespace utils::log

#define TLOG(msg) ::utils::log::write(__FILE__, __LINE__, (msg))
#define TLOGF(...) ::utils::log::write(__FILE__, __LINE__, ::utils::sprintf(__VA_ARGS__))
