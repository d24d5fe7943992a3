#pragma once
// Loopback port helpers for one run of the core.

#include <string>
#include <utility>

#include "utils/context.h"
#include "utils/error.h"

namespace engine {

// A non-zero port unchanged; for 0, a free one from the operating system.
utils::Result<int> pickFreePort(int port);
// True when a listener can be opened on 127.0.0.1:port right now.
bool portFree(int port);
utils::Result<int> pickFree();
// Each port that is not free is replaced by a fresh one, the HTTP port first.
utils::Result<std::pair<int, int>> ensurePorts(int httpPort, int socksPort);

// True when the core's controller on this loopback port answers with our
// secret: it opens the controller after its listeners, and a stranger on the
// port cannot answer.
bool controllerAnswers(const utils::Context& ctx, int port, const std::string& secret);

}  // namespace engine
