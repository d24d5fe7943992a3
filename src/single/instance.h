#pragma once
// One instance per machine: the running instance listens on a loopback port
// derived from a fixed key; a new start signals it to show itself and ends.

#include <functional>
#include <string>
#include <string_view>

namespace single {

// "127.0.0.1:<port>", the port 30000 + FNV-1a-32(key) % 20000.
std::string portFor(std::string_view key);
int portNumberFor(std::string_view key);

// True: nobody answered, the caller is the first instance. False: a running
// instance was told to show itself; the caller ends.
bool EnsureOrSignal(std::string_view key);

// Listens in the background for "show" lines and runs onShow for each.
// Returns silently when the port cannot be bound. The listener lives until
// the process ends.
void StartListener(std::string_view key, std::function<void()> onShow);

// Whether one received text asks to show the window.
bool isShowSignal(std::string_view text);

}  // namespace single
