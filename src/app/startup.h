#pragma once

namespace app {

// The process entry: options, logging, elevation, payloads, single
// instance, then the window until its event loop ends. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace app
