/*
 * Turns a named system event into one callback. The watch creates the event and a private stop
 * event, then parks a thread on both; another process opens the event by name and sets it.
 * Destroying the watch sets the stop event and joins the thread.
 */
#include <windows.h>
#include <sddl.h>

#include <thread>

#include "single/quit.h"
#include "utils/syserr_win.h"
#include "utils/wide_win.h"

namespace single {

struct QuitWatch::State {
    HANDLE quit = nullptr;  // the named event the setup program sets
    HANDLE stop = nullptr;  // ours: the watch ends
    std::thread waiter;
    // The order matters: wake the thread, join it, then close the handles it was waiting on.
    // onQuit must not destroy the watch, as the thread would then join itself.
    ~State() {
        if (stop) SetEvent(stop);
        if (waiter.joinable()) waiter.join();
        if (quit) CloseHandle(quit);
        if (stop) CloseHandle(stop);
    }
};

QuitWatch::QuitWatch() = default;
QuitWatch::QuitWatch(QuitWatch&&) noexcept = default;
QuitWatch& QuitWatch::operator=(QuitWatch&&) noexcept = default;
QuitWatch::~QuitWatch() = default;

utils::Result<QuitWatch> WatchQuitRequest(std::function<void()> onQuit) {
    // Administrators and SYSTEM only: anybody else could end the protection.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;BA)(A;;GA;;;SY)", SDDL_REVISION_1, &sd,
                                                              nullptr))
        return utils::fail("quit request: " + utils::WindowsErrorText(GetLastError()));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    auto state = std::make_unique<QuitWatch::State>();
    state->quit = CreateEventW(&sa, FALSE, FALSE, utils::Widen(kQuitEventName).c_str());
    // Read before LocalFree, which may overwrite the last error.
    DWORD err = GetLastError();
    LocalFree(sd);
    if (!state->quit) return utils::fail("quit request: " + utils::WindowsErrorText(err));
    state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!state->stop) return utils::fail("quit request: " + utils::WindowsErrorText(GetLastError()));
    state->waiter = std::thread([quit = state->quit, stop = state->stop, onQuit = std::move(onQuit)] {
        // With both events set the wait reports the lower index, so stop wins and onQuit is not
        // run.
        HANDLE both[] = {stop, quit};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onQuit();
    });
    QuitWatch w;
    w.state_ = std::move(state);
    return w;
}

bool RequestQuit() {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, utils::Widen(kQuitEventName).c_str());
    // The event is opened, not created, so a missing one gives false.
    if (!e) return false;
    bool ok = SetEvent(e) != FALSE;
    CloseHandle(e);
    return ok;
}

}  // namespace single
