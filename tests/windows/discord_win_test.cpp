// Rich presence over a real named pipe: a stand-in Discord on discord-ipc-3.
#include <windows.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "discord/discord.h"
#include "wintest.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

struct Frame {
    int conn;
    std::uint32_t opcode;
    std::string body;
};

std::uint32_t le32(const std::string& s, size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

// Serves one pipe name, one connection after another, and records every frame.
// The first connection is dropped after dropAfter frames, as a Discord that quits.
class PipeStandIn {
public:
    PipeStandIn(const std::wstring& name, size_t dropAfter) : name_(name), dropAfter_(dropAfter) {
        listen();
        thread_ = std::thread([this] { serve(); });
    }
    ~PipeStandIn() {
        quit_ = true;
        // A client of our own unblocks a pending ConnectNamedPipe.
        HANDLE h = CreateFileW(name_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        thread_.join();
    }
    std::vector<Frame> frames() {
        std::lock_guard lk(mu_);
        return frames_;
    }
    bool waitFrames(size_t n) {
        for (auto end = std::chrono::steady_clock::now() + 10s; frames().size() < n;) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    void listen() {
        pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        ASSERT_NE(pipe_, INVALID_HANDLE_VALUE);
    }
    void serve() {
        for (int conn = 0; !quit_; ++conn) {
            if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
            if (quit_) break;
            std::string buf;
            char chunk[4096];
            DWORD n = 0;
            size_t seen = 0;
            bool drop = false;
            while (!drop && ReadFile(pipe_, chunk, sizeof chunk, &n, nullptr) && n > 0) {
                buf.append(chunk, n);
                while (buf.size() >= 8 && buf.size() >= 8 + le32(buf, 4)) {
                    std::uint32_t len = le32(buf, 4);
                    std::lock_guard lk(mu_);
                    frames_.push_back({conn, le32(buf, 0), buf.substr(8, len)});
                    buf.erase(0, 8 + len);
                    drop = conn == 0 && ++seen == dropAfter_;
                }
            }
            DisconnectNamedPipe(pipe_);
            CloseHandle(pipe_);
            listen();
        }
        CloseHandle(pipe_);
    }

    std::wstring name_;
    size_t dropAfter_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    std::atomic<bool> quit_{false};
    std::mutex mu_;
    std::vector<Frame> frames_;
    std::thread thread_;
};

}  // namespace

// Pipes 0 to 2 do not exist; the client goes on to 3. The frames arrive
// intact, texts that need escaping included, and a dropped pipe is replaced
// on the next send.
TEST(WinDiscord, FindsPipeThreeAndFramesArriveIntact) {
    wintest::ScopedEnv id("TUNVORA_DISCORD_CLIENT_ID", "123456789");
    PipeStandIn discord(L"\\\\.\\pipe\\discord-ipc-3", 2);
    discord::Client client;
    const std::string details = "Sub \"VIP\" \\ caf\xc3\xa9\n\xe2\x9c\x93";
    client.setActivity("Connected", details);
    ASSERT_TRUE(discord.waitFrames(2));

    auto f = discord.frames();
    EXPECT_EQ(f[0].conn, 0);
    EXPECT_EQ(f[0].opcode, 0u);
    EXPECT_EQ(f[0].body, R"({"client_id":"123456789","v":1})");
    EXPECT_EQ(f[1].opcode, 1u);
    json act = json::parse(f[1].body);
    EXPECT_EQ(act["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(act["args"]["pid"], static_cast<long long>(GetCurrentProcessId()));
    EXPECT_EQ(act["args"]["activity"]["state"], "Connected");
    EXPECT_EQ(act["args"]["activity"]["details"], details);

    // The stand-in has dropped the first pipe: the next send notices and dials again.
    client.setActivity("Disconnected", "Stopped");
    ASSERT_TRUE(discord.waitFrames(4));
    f = discord.frames();
    EXPECT_EQ(f[2].conn, 1);
    EXPECT_EQ(f[2].opcode, 0u);
    EXPECT_EQ(f[3].conn, 1);
    EXPECT_EQ(json::parse(f[3].body)["args"]["activity"]["state"], "Disconnected");
    client.close();
}
