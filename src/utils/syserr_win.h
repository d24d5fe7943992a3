#pragma once
// The system's text for a Windows error code (Windows only).

#include <windows.h>

#include <string>

#include "utils/wide_win.h"

namespace utils {

// "Access is denied" for 5: the message without its final full stop and line end.
inline std::string WindowsErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string msg = n && text ? Narrow(text) : "Windows error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ' || msg.back() == '.'))
        msg.pop_back();
    return msg;
}

}  // namespace utils
