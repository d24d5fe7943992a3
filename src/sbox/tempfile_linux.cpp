#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "sbox/tempfile.h"
#include "utils/strings.h"

namespace sbox {

utils::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                          std::string_view data) {
    std::string path = dir + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
    // mkostemps opens with O_CREAT|O_EXCL and mode 0600.
    int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return utils::fail("open " + dir + "/" + std::string(prefix) + "*" + std::string(suffix) + ": " + utils::errnoText(errno));
    auto failWith = [&](const char* op, int err) {
        ::close(fd);
        ::unlink(path.c_str());
        return utils::fail(std::string(op) + " " + path + ": " + utils::errnoText(err));
    };
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failWith("write", n < 0 ? errno : EIO);
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return utils::fail("close " + path + ": " + utils::errnoText(err));
    }
    return path;
}

}  // namespace sbox
