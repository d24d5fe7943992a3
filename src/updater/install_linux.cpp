// Linux hand-over: a POSIX shell script swaps the files once we have ended.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "updater/internal.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace updater {

utils::Result<std::string> writeUpdateScript(const std::string& target, const std::string& source,
                                             const std::string& toVersion) {
    // The script waits for this process ID to end before it swaps, so this must run in the very
    // process that is to be replaced.
    const std::string text = posixUpdateScript(target, source, static_cast<long>(::getpid()), toVersion);
    // mkostemps fills in the six X's in place, leaving the real name in path; its 3 is the length
    // of ".sh".
    std::string path = utils::TempDir() + "/tunvora-update-XXXXXX.sh";
    // O_EXCL with mode 0600: never an existing file, nobody else's to edit.
    int fd = ::mkostemps(path.data(), 3, O_CLOEXEC);
    if (fd < 0) return utils::wrapErr("create updater script", utils::Error(utils::errnoText(errno)));
    // write may take only part of the text, so rest shrinks by what was accepted until it is
    // empty. A call interrupted by a signal is simply repeated.
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it.
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return utils::wrapErr("write updater script", utils::Error(utils::errnoText(err)));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some file systems report a failed write only on close. The script is then removed, since a
    // truncated one must not run.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(path.c_str());
        return utils::wrapErr("write updater script", utils::Error(utils::errnoText(err)));
    }
    return path;
}

utils::Status checkInstallable(const std::string& program) {
    // Moving the program needs its folder; a root-owned installation belongs
    // to the package manager even when root runs us.
    std::string dir = std::filesystem::path(program).parent_path().string();
    // For root, access() succeeds on nearly any folder, which leaves the ownership test to refuse.
    if (::access(dir.c_str(), W_OK) != 0 || utils::RootOwnedExecutable(program))
        return utils::fail("this installation (" + program +
                           ") is managed by the package manager: update it through the package manager");
    return {};
}

// Success means only that the script is running. It waits for this process, so the swap begins
// once the caller has ended.
utils::Status startSwap(const std::string& target, const std::string& newProgram, const std::string& toVersion) {
    auto script = writeUpdateScript(target, newProgram, toVersion);
    if (!script) return std::unexpected(script.error());
    utils::ProcessOptions opts;
    // The script file has mode 0600 and no execute bit, so the shell is started with it as an
    // argument. That also makes $0 the script's path, from which it derives its marker file and
    // which it deletes at the end.
    opts.program = "/bin/sh";
    opts.args = {*script};
    opts.output = utils::Output::Discard;
    opts.detached = true;
    auto proc = utils::Process::start(opts);
    if (!proc) {
        ::unlink(script->c_str());
        return utils::wrapErr("start updater script", proc.error());
    }
    TLOGF("[update] updater script started path=%s", script->c_str());
    return {};
}

}  // namespace updater
