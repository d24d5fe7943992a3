// Windows Credential Manager: one generic credential.

#include <windows.h>
#include <wincred.h>

#include <string>

#include "session/session.h"
#include "utils/syserr_win.h"

namespace session {
namespace {

const wchar_t kTargetW[] = L"Tunvora:authToken";
const wchar_t kUserW[] = L"authToken";

utils::Error systemError(DWORD code) { return utils::Error(utils::WindowsErrorText(code)); }

}  // namespace

utils::Result<std::string> LoadToken() {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(kTargetW, CRED_TYPE_GENERIC, 0, &cred)) {
        DWORD code = GetLastError();
        if (code == ERROR_NOT_FOUND) return std::unexpected(detail::notFound());
        return std::unexpected(systemError(code));
    }
    std::string token(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
    CredFree(cred);
    return token;
}

utils::Status SaveToken(const std::string& token) {
    if (token.size() > kMaxTokenBytes) return utils::fail("token too long for the credential store");
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<wchar_t*>(kTargetW);
    cred.UserName = const_cast<wchar_t*>(kUserW);
    cred.CredentialBlobSize = static_cast<DWORD>(token.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) return std::unexpected(systemError(GetLastError()));
    return {};
}

utils::Status DeleteToken() {
    if (!CredDeleteW(kTargetW, CRED_TYPE_GENERIC, 0)) {
        DWORD code = GetLastError();
        if (code == ERROR_NOT_FOUND) return std::unexpected(detail::notFound());
        return std::unexpected(systemError(code));
    }
    return {};
}

}  // namespace session
