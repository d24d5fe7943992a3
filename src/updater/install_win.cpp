// Windows hand-over: a batch script run through cmd swaps the files once the
// running program's file is no longer locked.

#include <windows.h>

#include <filesystem>
#include <random>

#include "updater/internal.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace updater {

utils::Result<std::string> writeUpdateScript(const std::string& target, const std::string& source,
                                             const std::string& toVersion) {
    // Takes no process ID, unlike the Linux script: this one retries its move until the running
    // program's file is let go.
    const std::string text = windowsUpdateScript(target, source, toVersion);
    std::random_device rd;
    // Each round draws a new random number for the name. Only a name already taken leads to
    // another try; any other error would come back each time, so it ends the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path p = utils::PathFromUtf8(utils::TempDir()) /
                                  utils::PathFromUtf8("tunvora-update-" + std::to_string(rd()) + ".cmd");
        // CREATE_NEW never opens a file that is already there.
        HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_EXISTS) continue;
            return utils::wrapErr("create updater script", utils::Error("error " + std::to_string(err)));
        }
        DWORD n = 0;
        // A write that reports success but took fewer bytes counts as failed too, since half a
        // batch file must not run.
        BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
        // Read before CloseHandle and DeleteFileW, which may replace the last error.
        DWORD err = GetLastError();
        // CloseHandle stands first so that && cannot skip it after a failed write. The handle must
        // be closed before the file can be deleted, as it was opened without sharing.
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileW(p.c_str());
            return utils::wrapErr("write updater script", utils::Error("error " + std::to_string(err)));
        }
        return utils::Utf8FromPath(p);
    }
    return utils::wrapErr("create updater script", utils::Error("no free name"));
}

utils::Status checkInstallable(const std::string& program) {
    // A probe file tells what the folder's access rules allow; attributes alone do not.
    std::filesystem::path dir = utils::PathFromUtf8(program).parent_path();
    std::filesystem::path probe = dir / L"tunvora-update-probe.tmp";
    // Windows deletes the probe when its only handle is closed, so nothing stays behind in the
    // program's folder.
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // A probe name that already exists is not taken as a refusal; there is then no handle to
    // close, hence the second test below.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
        return utils::fail("this installation (" + program +
                           ") is managed by the package manager: update it through the package manager");
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return {};
}

// Writes the script and launches it, then returns without waiting. The script keeps trying to move
// the new program into place, so the swap completes only after the caller has ended.
utils::Status startSwap(const std::string& target, const std::string& newProgram, const std::string& toVersion) {
    auto script = writeUpdateScript(target, newProgram, toVersion);
    if (!script) return std::unexpected(script.error());
    // "start" gives the script its own minimised console that outlives us.
    utils::ProcessOptions opts;
    opts.program = "cmd";
    // "start" is built into cmd and is no program of its own, hence the outer cmd, which ends once
    // the inner one is launched.
    opts.args = {"/C", "start", "", "/min", "cmd", "/C", *script};
    opts.output = utils::Output::Discard;
    opts.detached = true;
    auto proc = utils::Process::start(opts);
    // Covers only the launch of the outer cmd; how the swap itself went is not known here.
    if (!proc) return utils::wrapErr("start windows updater script", proc.error());
    TLOGF("[update] windows updater script started path=%s", script->c_str());
    return {};
}

}  // namespace updater
