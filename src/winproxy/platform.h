#pragma once
// The operating system's half of the switcher: the desktop tools on Linux,
// reg and netsh on Windows. saved.cpp builds the crash-safe layer on top.

#include <string>

#include "winproxy/proxy.h"

namespace winproxy {

utils::Status platformSet(const std::string& address, const Context& ctx);
utils::Status platformReset(const Context& ctx);
utils::Result<SavedSettings> platformCapture(const Context& ctx);
utils::Status platformRestore(const SavedSettings& s, const Context& ctx);

}  // namespace winproxy
