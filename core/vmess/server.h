#pragma once
// The server half of VMess: opens a request header and answers it. Tests and
// the fuzz target use it to play the server without a network.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vmess/vmess.h"

namespace vmess {

struct Request {
    Key16 bodyKey{};
    Key16 bodyIv{};
    uint8_t responseAuth = 0;
    uint8_t options = 0;
    Security security = Security::Aes128Gcm;
    Command command = Command::Tcp;
    Address target;
    int64_t unixTime = 0;  // from the AuthID

    bool globalPadding() const { return (options & kOptionGlobalPadding) != 0; }
};

// Opens the AEAD request header at the front of `data`. On success `used`
// is its size, or 0 when more bytes are needed to decide.
Status openRequestHeader(const Key16& cmdKey, const uint8_t* data, size_t n, Request& request, size_t& used);

class ServerSession {
public:
    explicit ServerSession(const Request& request, RandomFn random = {});

    // The sealed response header: V, no options, no command.
    void writeResponseHeader(std::vector<uint8_t>& out);

    ChunkReader& requestBody() { return requestBody_; }
    ChunkWriter& responseBody() { return responseBody_; }

private:
    Request request_;
    RandomFn random_;
    ChunkReader requestBody_;
    ChunkWriter responseBody_;
};

// Seals a response header around an arbitrary payload (V, options, command...),
// as a server would; exposed so tests can send malformed ones.
void sealResponseHeader(const Key16& requestKey, const Key16& requestIv, const uint8_t* header, size_t n,
                        std::vector<uint8_t>& out);

}  // namespace vmess
