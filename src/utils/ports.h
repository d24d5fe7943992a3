#pragma once

#include "utils/error.h"

namespace utils {

// A loopback TCP port the operating system reports free right now.
Result<int> PickFreePort();

// 32 lower-case hexadecimal digits from the operating system's random source.
Result<std::string> RandomHex16();

}  // namespace utils
