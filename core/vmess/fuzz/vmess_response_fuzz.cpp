// Feeds server bytes to a client session made with fixed keys. The first
// input byte picks the mode:
//   0: raw bytes from the start (response header path);
//   1: a valid response header, then raw bytes (chunk length and tag paths);
//   2: the rest of the input is the plain text of valid chunks; the session
//      must return exactly it, for the split points the input also picks.
// Every mode splits the server bytes at points taken from the input.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vmess/server.h"

namespace {

// Deterministic bytes, restarted for every input, so that a crash replays.
uint8_t randomCounter = 0;

void counterRandom(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = randomCounter++;
}

struct Fixture {
    vmess::Uuid user = *vmess::Uuid::parse("b831381d-6324-4d53-ad4f-8cda48b30811");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] % 3;
    const uint8_t step = static_cast<uint8_t>(data[1] | 1);  // feed size; odd, never 0
    const bool inPlace = (data[1] & 2) != 0;  // the copy-free reader opens where the bytes lie
    const bool chacha = (data[0] & 0x80) != 0;
    data += 2;
    size -= 2;

    static Fixture fixture;
    randomCounter = 0;
    vmess::SessionOptions options;
    options.random = counterRandom;
    options.unixTime = 1700000000;
    vmess::ClientSession client(fixture.user,
                                chacha ? vmess::Security::Chacha20Poly1305 : vmess::Security::Aes128Gcm,
                                vmess::Command::Tcp, *vmess::Address::fromHost("example.com", 80), options);
    std::vector<uint8_t> request;
    client.writeRequestHeader(request);

    std::vector<uint8_t> server;
    std::vector<uint8_t> expected;
    if (mode == 0) {
        server.assign(data, data + size);
    } else {
        vmess::Request parsed;
        size_t used = 0;
        if (vmess::openRequestHeader(vmess::cmdKey(fixture.user), request.data(), request.size(), parsed, used) !=
                vmess::Status::Ok ||
            used != request.size())
            std::abort();
        vmess::ServerSession session(parsed, counterRandom);
        session.writeResponseHeader(server);
        if (mode == 1) {
            server.insert(server.end(), data, data + size);
        } else {
            // Chunk sizes come from the data itself: one length byte, then that many bytes.
            size_t i = 0;
            while (i < size) {
                size_t k = std::min<size_t>(data[i] + 1u, size - i - 1);
                ++i;
                if (k == 0) break;
                session.responseBody().write(data + i, k, server);
                expected.insert(expected.end(), data + i, data + i + k);
                i += k;
            }
            session.responseBody().writeEnd(server);
        }
    }

    std::vector<uint8_t> plain;
    bool eof = false;
    vmess::Status status = vmess::Status::Ok;
    for (size_t at = 0; at < server.size() && status == vmess::Status::Ok;) {
        size_t k = std::min<size_t>(step, server.size() - at);
        status = client.decode(server.data() + at, k, plain, eof);
        at += k;
    }
    if (mode == 2 && (status != vmess::Status::Ok || !eof || plain != expected)) std::abort();
    if (status != vmess::Status::Ok && !plain.empty() && mode == 0) std::abort();  // nothing passes a bad header

    // The copy-free reader, driven as the core's stream drives it, must see
    // the same: same keys (the same random bytes), same plain text, same end.
    randomCounter = 0;
    vmess::ClientSession twin(fixture.user, chacha ? vmess::Security::Chacha20Poly1305 : vmess::Security::Aes128Gcm,
                              vmess::Command::Tcp, *vmess::Address::fromHost("example.com", 80), options);
    request.clear();
    twin.writeRequestHeader(request);
    const size_t cap = step * 37u % 20000u + 1;
    std::vector<uint8_t> kept, out(cap), aside(vmess::kMaxChunkSealed), plain2;
    bool eof2 = false;
    vmess::Status status2 = vmess::Status::Ok;
    size_t at = 0;
    while (status2 == vmess::Status::Ok && !eof2) {
        vmess::Opened r;
        // Half the inputs open in place, as the core's relay does.
        uint8_t* dst = inPlace ? kept.data() : out.data();
        status2 = twin.decodeInto(kept.data(), kept.size(), dst, out.size(), r, eof2);
        if (r.used > kept.size() || r.written > out.size() || (inPlace && r.written > r.used)) std::abort();
        plain2.insert(plain2.end(), dst, dst + r.written);
        if (status2 == vmess::Status::Ok && r.outFull && r.written == 0) {
            kept.erase(kept.begin(), kept.begin() + static_cast<long>(r.used));
            status2 = twin.decodeInto(kept.data(), kept.size(), aside.data(), aside.size(), r, eof2);
            if (status2 == vmess::Status::Ok && r.written == 0) std::abort();  // a whole chunk was there
            plain2.insert(plain2.end(), aside.begin(), aside.begin() + static_cast<long>(r.written));
        }
        kept.erase(kept.begin(), kept.begin() + static_cast<long>(r.used));
        if (status2 != vmess::Status::Ok || eof2 || r.written > 0) continue;
        if (at == server.size()) break;
        size_t k = std::min<size_t>(step, server.size() - at);
        kept.insert(kept.end(), server.begin() + static_cast<long>(at), server.begin() + static_cast<long>(at + k));
        at += k;
    }
    if (status2 != status || eof2 != eof || plain2 != plain) std::abort();
    return 0;
}
