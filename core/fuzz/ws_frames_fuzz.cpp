// Server bytes into the WebSocket frame reader (past the handshake): data
// frames, control frames between them, bad lengths and masks.

#include "stream_drain.h"
#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CheckSplitInvariant(data, size, [](std::unique_ptr<core::Stream> inner) {
        return std::make_unique<core::WsStream>(std::move(inner), "example.com", "/ws",
                                                std::map<std::string, std::string>{});
    });
    return 0;
}
