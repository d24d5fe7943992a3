#include "app/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "utils/log.h"
#include "utils/paths.h"
#include "utils/strings.h"

namespace app {

std::string LogFileName(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return utils::sprintf("Tunvora-%04d%02d%02d-%02d%02d%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::function<void()>> setupLogging(const Options& opts) {
    if (!opts.logs) return std::nullopt;
    auto exe = utils::ExecutablePath();
    if (!exe) {
        TLOGF("logs: unable to get executable path: %s", exe.error().message().c_str());
        return std::nullopt;
    }
    std::string path = (std::filesystem::path(*exe).parent_path() / LogFileName(std::time(nullptr))).string();
#ifdef _WIN32
    std::FILE* fp = std::fopen(path.c_str(), "ab");
    if (!fp) {
        TLOGF("logs: open file: open %s: %s", path.c_str(), utils::errnoText(errno).c_str());
        return std::nullopt;
    }
#else
    // The log names every place the user visits: for the user's eyes only.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        TLOGF("logs: open file: open %s: %s", path.c_str(), utils::errnoText(errno).c_str());
        return std::nullopt;
    }
    (void)::fchmod(fd, 0600);
    std::FILE* fp = ::fdopen(fd, "a");
    if (!fp) {
        ::close(fd);
        TLOGF("logs: open file: %s", utils::errnoText(errno).c_str());
        return std::nullopt;
    }
#endif
    utils::log::setFile(fp);
    TLOGF("logs: writing to %s", path.c_str());
    return std::function<void()>([fp] {
        utils::log::setFile(nullptr);
        std::fclose(fp);
    });
}

}  // namespace app
