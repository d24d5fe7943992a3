#pragma once
// The IPC endpoint of each platform, written to and never read.

#include <memory>
#include <string_view>

#include "utils/error.h"

namespace discord::detail {

class Conn {
public:
    virtual ~Conn() = default;
    // All of data, or the first error; bounded in time so that a Discord that
    // stops reading cannot hold the client's lock for ever.
    virtual utils::Status write(std::string_view data) = 0;
    // Any thread: the write in progress, and every later one, fail at once.
    virtual void interrupt() = 0;
};

// Opens discord-ipc-0 to -9, the first that accepts; otherwise
// "discord ipc pipe not found (<last open error>)". On Linux only sockets
// owned by this user count: anyone can create a file in /tmp.
utils::Result<std::unique_ptr<Conn>> dialDiscord();

long long processID();

}  // namespace discord::detail
