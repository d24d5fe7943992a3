// Windows: Discord's named pipes \\.\pipe\discord-ipc-0..9.

#include <windows.h>

#include <string>

#include "discord/platform.h"
#include "utils/syserr_win.h"

namespace discord::detail {
namespace {

// A Discord that stops reading must not hold the client's lock for long.
constexpr DWORD kWriteTimeoutMs = 5000;

std::string systemText(DWORD code) { return utils::WindowsErrorText(code); }

// Owns the pipe handle and two manual-reset events: one signals that a write has completed, the
// other is set by interrupt() from another thread. Overlapped I/O lets write() wait on both at
// once.
class PipeConn final : public Conn {
public:
    explicit PipeConn(HANDLE h)
        : h_(h), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~PipeConn() override {
        CloseHandle(h_);
        if (event_) CloseHandle(event_);
        if (stop_) CloseHandle(stop_);
    }

    void interrupt() override {
        if (stop_) SetEvent(stop_);
    }

    utils::Status write(std::string_view data) override {
        // The constructor has no way to report that an event could not be created, so the failure
        // surfaces here.
        if (!event_ || !stop_) return utils::fail("write: no event");
        while (!data.empty()) {
            OVERLAPPED ov{};
            ov.hEvent = event_;
            ResetEvent(event_);
            // WriteFile takes a 32-bit length, so data goes in pieces of at most 0x10000000 bytes
            // (256 MiB): 300 MiB goes as 256 and then 44, each piece with its own time limit.
            DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
            DWORD written = 0;
            if (!WriteFile(h_, data.data(), chunk, nullptr, &ov)) {
                DWORD err = GetLastError();
                if (err != ERROR_IO_PENDING) return utils::fail("write: " + systemText(err));
                HANDLE waitOn[2] = {event_, stop_};
                // With both events set the lower index is returned, so a completed write counts as
                // done even if an interrupt came meanwhile.
                DWORD woke = WaitForMultipleObjects(2, waitOn, FALSE, kWriteTimeoutMs);
                if (woke != WAIT_OBJECT_0) {
                    CancelIoEx(h_, &ov);
                    // The system may use ov, which lives on this stack frame, and the caller's
                    // data until the cancelled write has ended, so wait for that before returning.
                    GetOverlappedResult(h_, &ov, &written, TRUE);
                    return utils::fail(woke == WAIT_OBJECT_0 + 1 ? "write: interrupted" : "write: timed out");
                }
            }
            // Also reached when WriteFile finished at once; the byte count comes from here in both
            // cases.
            if (!GetOverlappedResult(h_, &ov, &written, FALSE)) return utils::fail("write: " + systemText(GetLastError()));
            data.remove_prefix(written);
        }
        return {};
    }

private:
    HANDLE h_;
    HANDLE event_;
    HANDLE stop_;
};

// Each pipe in turn, opened for reading and writing; the first that opens.
utils::Result<std::unique_ptr<Conn>> dialDiscordWindows() {
    std::string last;
    for (int i = 0; i < 10; ++i) {
        std::wstring path = L"\\\\.\\pipe\\discord-ipc-" + std::to_wstring(i);
        // Identification only: whoever serves the pipe cannot act as this user.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) return std::make_unique<PipeConn>(h);
        // Overwritten on each turn, so the final message carries the error of discord-ipc-9 alone.
        last = "open \\\\.\\pipe\\discord-ipc-" + std::to_string(i) + ": " + systemText(GetLastError());
    }
    return utils::fail("discord ipc pipe not found (" + last + ")");
}

}  // namespace

utils::Result<std::unique_ptr<Conn>> dialDiscord() { return dialDiscordWindows(); }

long long processID() { return static_cast<long long>(GetCurrentProcessId()); }

}  // namespace discord::detail
