#pragma once
// The setup program's way to end a running Tunvora the orderly way (the
// proxy setting restored, a TUN run taken down) before it replaces files or
// uninstalls. Windows: the named event "Global\Tunvora-quit", which only
// administrators and SYSTEM may set; the program waits on it. Elsewhere
// there is no setup program and nothing waits.

#include <functional>
#include <memory>

#include "utils/error.h"

namespace single {

inline constexpr const char* kQuitEventName = "Global\\Tunvora-quit";

class QuitWatch {
public:
    QuitWatch();
    QuitWatch(QuitWatch&&) noexcept;
    QuitWatch& operator=(QuitWatch&&) noexcept;
    // Stops waiting; onQuit is never called afterwards.
    ~QuitWatch();
    struct State;

private:
    std::unique_ptr<State> state_;
    friend utils::Result<QuitWatch> WatchQuitRequest(std::function<void()> onQuit);
};

// Calls onQuit (on a thread of its own, once) when the setup program asks.
utils::Result<QuitWatch> WatchQuitRequest(std::function<void()> onQuit);

#ifdef _WIN32
// What a setup program does: sets the event; false when no Tunvora waits.
bool RequestQuit();
#endif

}  // namespace single
