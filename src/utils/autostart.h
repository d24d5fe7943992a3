#pragma once
// Start at login. Linux: an XDG autostart entry of the user's,
// ~/.config/autostart/tunvora.desktop. Windows: a Task Scheduler task at the
// user's logon with the highest privileges, so that the elevated program
// starts without a question at every login. Either way the program starts
// with -autostart: in the tray, its window hidden, not connected.

#include <string>
#include <vector>

#include "utils/error.h"

namespace utils {

inline constexpr const char* kAutostartFlag = "-autostart";
// The task's name in the Task Scheduler's root folder.
inline constexpr const char* kAutostartTask = "Tunvora";

// Turns start at login on (for the running executable) or off. Turning off
// what is not there succeeds.
Status SetAutostart(bool on);
bool AutostartEnabled();

// The Task Scheduler's definition of the task (its XML form): this user's
// logon starts exe with -autostart, with the highest privileges. user is
// "DOMAIN\\name".
std::string AutostartTaskXml(const std::string& exe, const std::string& user);

#ifndef _WIN32
// ~/.config/autostart/tunvora.desktop (XDG_CONFIG_HOME honoured).
Result<std::string> AutostartEntryPath();
// The entry's text for the program at exe.
std::string AutostartEntry(const std::string& exe);
// One argument of an Exec line, quoted as the desktop entry format wants.
std::string DesktopExecArg(const std::string& arg);
#endif

}  // namespace utils
