#include "utils/log.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

namespace utils::log {
namespace {

std::mutex mu;
std::FILE* dest = nullptr;  // nullptr: stderr with the short prefix

const char* shortName(const char* file) {
    const char* s = std::strrchr(file, '/');
#ifdef _WIN32
    const char* b = std::strrchr(file, '\\');
    if (b && (!s || b > s)) s = b;
#endif
    return s ? s + 1 : file;
}

}  // namespace

std::string formatLine(Flags flags, const char* file, int line, std::string_view message, long long unixMicros) {
    std::time_t secs = static_cast<std::time_t>(unixMicros / 1000000);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &secs);
#else
    localtime_r(&secs, &tm);
#endif
    std::string out;
    if (flags == Flags::FileLine) {
        out = utils::sprintf("%04d/%02d/%02d %02d:%02d:%02d.%06lld %s:%d: ", tm.tm_year + 1900, tm.tm_mon + 1,
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unixMicros % 1000000, shortName(file), line);
    } else {
        out = utils::sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                             tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    out.append(message);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
}

void write(const char* file, int line, std::string_view message) {
    auto now = std::chrono::system_clock::now();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    std::lock_guard lk(mu);
    std::FILE* fp = dest ? dest : stderr;
    std::string text = formatLine(dest ? Flags::FileLine : Flags::Standard, file, line, message, us);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::fflush(fp);
}

void setFile(std::FILE* fp) {
    std::lock_guard lk(mu);
    dest = fp;
}

}  // namespace utils::log
