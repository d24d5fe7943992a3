#pragma once

#include "utils/error.h"

namespace utils {

// A loopback TCP port the operating system reports free right now.
// Windows: starts Winsock once for the process (every socket call fails
// before that); elsewhere nothing. False when it cannot be started.
bool StartWinsock();

Result<int> PickFreePort();
// True when a listener can be opened on 127.0.0.1:port right now.
bool PortFree(int port);

// 32 lower-case hexadecimal digits from the operating system's random source.
Result<std::string> RandomHex16();

}  // namespace utils
