// Windows elevation: Administrators membership of the effective token and
// the shell's "runas" verb.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "utils/admin.h"
#include "utils/paths.h"
#include "utils/strings.h"
#include "utils/syserr_win.h"
#include "utils/wide_win.h"
#include "utils/winargs.h"

namespace utils {

std::string UserName() {
    const char* u = std::getenv("USERNAME");
    return u ? u : "";
}

bool IsAdministrator() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;  // type 26
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, sid, &member)) return false;
    return member == TRUE;
}

Status RelaunchAsAdmin(const std::vector<std::string>& args) {
    auto exe = ExecutablePath();
    if (!exe) return std::unexpected(exe.error());
    std::wstring file = utils::Widen(*exe);
    std::wstring params = utils::Widen(JoinWindowsArgs(args));
    SetLastError(ERROR_SUCCESS);
    HINSTANCE r = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL);
    if (auto code = reinterpret_cast<INT_PTR>(r); code <= 32) {
        // The shell's own code (SE_ERR_*) when it set no system error.
        DWORD err = GetLastError();
        return fail(err ? WindowsErrorText(err) : utils::sprintf("ShellExecute error %d", static_cast<int>(code)));
    }
    return {};
}

}  // namespace utils
