#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "app/options.h"

namespace app {

// "Tunvora-YYYYMMDD-HHMMSS.log" for the given local time.
std::string LogFileName(std::time_t startTime);

// With -logs: opens the log file beside the executable (append, 0644), makes
// it the logger's only destination and returns the action that closes it.
std::optional<std::function<void()>> setupLogging(const Options& opts);

}  // namespace app
