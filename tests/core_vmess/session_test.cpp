// Client session against the library's server half: header fields, body
// round trips under any input split, datagram framing, and every way a
// server's bytes can fail.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "vmess/server.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Identifies the client in these sessions. The client seals its header with this ID and
// openRequestHeader needs the command key derived from the same ID, so both ends must use this
// constant.
const vmess::Uuid kUser = *vmess::Uuid::parse("b831381d-6324-4d53-ad4f-8cda48b30811");
// A second valid ID, used to show that a header made for one user does not open under another
// user's key.
const vmess::Uuid kOtherUser = *vmess::Uuid::parse("0a9f3e04-1c8e-4b5e-9a43-2f3d1b7c8e55");
// Fixed clock value handed to the client, so a test can check that the very same time comes out of
// the opened header.
constexpr int64_t kTime = 1700000000;

// The closure holds the generator through a shared pointer, so copies of the function continue one
// stream. With a generator held by value, each copy would restart and hand out the same bytes
// again.
vmess::RandomFn seeded(uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((*rng)());
    };
}

// The same seed gives the same bytes, and the content has no simple repetition, so a lost, doubled
// or reordered piece makes the comparison fail.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    return b;
}

// With time and randomness fixed, a failing run can be repeated exactly. Turn padding off where a
// test computes chunk offsets, since random padding would move every chunk after the first.
vmess::SessionOptions fixedOptions(bool padding = true, uint32_t seed = 1) {
    vmess::SessionOptions o;
    o.globalPadding = padding;
    o.unixTime = kTime;
    o.random = seeded(seed);
    return o;
}

vmess::Address target() { return *vmess::Address::fromHost("198.51.100.9", 8443); }

// Feeds `in` in pieces whose sizes cycle through `pieces`, stopping at the
// first error.
template <class Decode>
vmess::Status feed(const Bytes& in, std::vector<size_t> pieces, Decode decode) {
    size_t at = 0, i = 0;
    while (at < in.size()) {
        // The index advances once per piece and the last piece is clipped. Pieces {3, 11} over 20
        // bytes arrive as 3, 11, 3 and 3. Each byte is offered just once, so the decoder itself
        // has to keep an incomplete chunk between calls.
        size_t k = std::min(pieces[i++ % pieces.size()], in.size() - at);
        vmess::Status s = decode(in.data() + at, k);
        if (s != vmess::Status::Ok) return s;
        at += k;
    }
    return vmess::Status::Ok;
}

// A client session and the server that opened its header.
struct Pair {
    vmess::ClientSession client;
    vmess::Request request;
    std::unique_ptr<vmess::ServerSession> server;

    // Runs the handshake in its required order: the client writes its header, the server side
    // opens it into request, and only then can the server session be built from the recovered
    // keys. EXPECT is used because the ASSERT macros return from the function, which a constructor
    // does not allow.
    Pair(vmess::Security sec, vmess::Command cmd = vmess::Command::Tcp, bool padding = true)
        : client(kUser, sec, cmd, target(), fixedOptions(padding)) {
        Bytes header;
        client.writeRequestHeader(header);
        size_t used = 0;
        EXPECT_EQ(vmess::openRequestHeader(vmess::cmdKey(kUser), header.data(), header.size(), request, used),
                  vmess::Status::Ok);
        EXPECT_EQ(used, header.size());
        server = std::make_unique<vmess::ServerSession>(request, seeded(99));
    }

    // Produces a complete response: header, body chunks, then the end mark. The header has to come
    // first because the client opens it before it reads chunks. Each call moves the server's state
    // on, so use a fresh Pair for every response.
    Bytes responseWith(const Bytes& body) {
        Bytes out;
        server->writeResponseHeader(out);
        server->responseBody().write(body.data(), body.size(), out);
        server->responseBody().writeEnd(out);
        return out;
    }
};

// Two length bytes with a 16-byte tag, four header bytes without a command, and another 16-byte
// tag: 38 in total. The first body chunk therefore starts at offset 38.
constexpr size_t kResponseHeaderSize = 18 + 4 + 16;

const vmess::Security kSecurities[] = {vmess::Security::Aes128Gcm, vmess::Security::Chacha20Poly1305};

TEST(VmessSession, RequestHeaderCarriesTheRequest) {
    struct Case {
        vmess::Security sec;
        vmess::Command cmd;
        vmess::Address addr;
        bool padding;
    };
    // The cases cover the three address types, both ciphers, both commands, padding on and off,
    // the longest domain of 255 characters, and ports 1 and 65535.
    const Case cases[] = {
        {vmess::Security::Aes128Gcm, vmess::Command::Tcp, *vmess::Address::fromHost("192.0.2.1", 80), true},
        {vmess::Security::Chacha20Poly1305, vmess::Command::Udp, *vmess::Address::fromHost("2001:db8::5", 53), false},
        {vmess::Security::Aes128Gcm, vmess::Command::Tcp, *vmess::Address::fromHost(std::string(255, 'd'), 65535),
         true},
        {vmess::Security::Chacha20Poly1305, vmess::Command::Tcp, *vmess::Address::fromHost("example.org", 1), true},
    };
    uint32_t seed = 10;
    for (const Case& c : cases) {
        vmess::ClientSession client(kUser, c.sec, c.cmd, c.addr, fixedOptions(c.padding, seed++));
        Bytes header;
        client.writeRequestHeader(header);
        vmess::Request r;
        size_t used = 0;
        ASSERT_EQ(vmess::openRequestHeader(vmess::cmdKey(kUser), header.data(), header.size(), r, used),
                  vmess::Status::Ok);
        EXPECT_EQ(used, header.size());
        // The client picks the body key and IV and sends them inside the sealed header. If the
        // server recovered other values, no body chunk would open.
        EXPECT_EQ(r.bodyKey, client.requestKey());
        EXPECT_EQ(r.bodyIv, client.requestIv());
        EXPECT_EQ(r.security, c.sec);
        EXPECT_EQ(r.command, c.cmd);
        EXPECT_EQ(r.target, c.addr);
        EXPECT_EQ(r.unixTime, kTime);
        // The two values differ only in bit 0x08, which announces global padding. The reader has
        // to know it to find where chunks end.
        EXPECT_EQ(r.options, c.padding ? 0x0D : 0x05);

        // Body bytes already queued behind the header are not part of it.
        Bytes withBody = header;
        // The caller passes everything after the used count on to the body reader, so counting
        // even one of these bytes as header would break the first chunk.
        withBody.insert(withBody.end(), 50, 0xAA);
        ASSERT_EQ(vmess::openRequestHeader(vmess::cmdKey(kUser), withBody.data(), withBody.size(), r, used),
                  vmess::Status::Ok);
        EXPECT_EQ(used, header.size());
        // Short input asks for more instead of failing.
        for (size_t n : {size_t{0}, size_t{41}, size_t{42}, header.size() - 1}) {
            // Ok with used at 0 means "call again with more bytes". Lengths 41 and 42 lie on
            // either side of the fixed front part: 16 bytes of AuthID, 18 of sealed length and 8
            // of nonce.
            ASSERT_EQ(vmess::openRequestHeader(vmess::cmdKey(kUser), header.data(), n, r, used), vmess::Status::Ok);
            EXPECT_EQ(used, 0u) << n;
        }
    }
}

TEST(VmessSession, RequestHeaderIsBoundToUserAndBytes) {
    vmess::ClientSession client(kUser, vmess::Security::Aes128Gcm, vmess::Command::Tcp, target(), fixedOptions());
    Bytes header;
    client.writeRequestHeader(header);
    vmess::Request r;
    size_t used = 0;
    // The wrong user is noticed at the AuthID already, so the status differs from that of a
    // damaged header.
    EXPECT_EQ(vmess::openRequestHeader(vmess::cmdKey(kOtherUser), header.data(), header.size(), r, used),
              vmess::Status::RequestAuthId);
    struct Flip {
        size_t at;
        vmess::Status want;
    };
    // The offsets hit the parts in turn: AuthID at 0, sealed length at 16, nonce at 34, sealed
    // header at 45, and the final tag byte. The nonce travels in the clear, but changing it
    // changes the derived keys, so opening still fails.
    for (Flip f : {Flip{0, vmess::Status::RequestAuthId}, Flip{16, vmess::Status::RequestHeaderAuth},
                   Flip{34, vmess::Status::RequestHeaderAuth}, Flip{45, vmess::Status::RequestHeaderAuth},
                   Flip{header.size() - 1, vmess::Status::RequestHeaderAuth}}) {
        Bytes bad = header;
        bad[f.at] ^= 0x40;
        EXPECT_EQ(vmess::openRequestHeader(vmess::cmdKey(kUser), bad.data(), bad.size(), r, used), f.want) << f.at;
    }
    // Two sessions never share AuthID, nonce or keys.
    vmess::ClientSession second(kUser, vmess::Security::Aes128Gcm, vmess::Command::Tcp, target());
    // No options are passed here, so the sessions use the library's own randomness; the fixed seed
    // would make both headers alike.
    vmess::ClientSession third(kUser, vmess::Security::Aes128Gcm, vmess::Command::Tcp, target());
    Bytes a, b;
    second.writeRequestHeader(a);
    third.writeRequestHeader(b);
    EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
    EXPECT_NE(second.requestKey(), third.requestKey());
}

TEST(VmessSession, BodyRoundTripsUnderAnySplit) {
    const Bytes big = pattern(200000, 5);
    for (auto sec : kSecurities) {
        for (bool padding : {true, false}) {
            SCOPED_TRACE(testing::Message() << "security " << int(sec) << " padding " << padding);
            Pair p(sec, vmess::Command::Tcp, padding);

            // Client to server: one large write, an empty one, single bytes, then the end.
            Bytes wire;
            p.client.encode(big.data(), big.size(), wire);
            // An empty write must add nothing. An empty chunk is the end mark, so sending one here
            // would cut off the single bytes that follow.
            p.client.encode(big.data(), 0, wire);
            for (size_t i = 0; i < 3; ++i) p.client.encode(big.data() + i, 1, wire);
            p.client.encodeEnd(wire);
            Bytes got;
            std::vector<size_t> ends;
            bool eof = false;
            // The small pieces split length fields, payloads and tags, while the large ones can
            // deliver several chunks in one call.
            ASSERT_EQ(feed(wire, {1, 2, 3, 17, 4096, 65536},
                           [&](const uint8_t* d, size_t n) {
                               return p.server->requestBody().read(d, n, got, eof, &ends);
                           }),
                      vmess::Status::Ok);
            EXPECT_TRUE(eof);
            Bytes want = big;
            want.insert(want.end(), big.begin(), big.begin() + 3);
            EXPECT_EQ(got, want);
            size_t previous = 0;
            // Each entry is the running total of plaintext after a chunk, so the difference
            // between neighbours is the payload of one chunk.
            for (size_t end : ends) {
                EXPECT_LE(end - previous, vmess::kMaxChunkPayload);
                previous = end;
            }
            // The big write needs its size divided by the chunk limit, rounded up, and each single
            // byte makes a chunk of its own. Writes are not merged, and the end mark adds no
            // entry.
            EXPECT_EQ(ends.size(), (big.size() + vmess::kMaxChunkPayload - 1) / vmess::kMaxChunkPayload + 3);

            // Server to client: byte by byte through the header, then mixed sizes.
            Bytes response = p.responseWith(big);
            Bytes plain;
            eof = false;
            ASSERT_EQ(feed(response, {1, 1, 1, 5, 1, 300, 16000, 40000},
                           [&](const uint8_t* d, size_t n) { return p.client.decode(d, n, plain, eof); }),
                      vmess::Status::Ok);
            EXPECT_TRUE(eof);
            EXPECT_EQ(plain, big);

            // Nothing after the end chunk counts.
            Bytes more = {1, 2, 3};
            // Late bytes are dropped without an error: the status stays Ok, eof stays set and the
            // plaintext does not grow.
            ASSERT_EQ(p.client.decode(more.data(), more.size(), plain, eof), vmess::Status::Ok);
            EXPECT_TRUE(eof);
            EXPECT_EQ(plain.size(), big.size());
        }
    }
}

// The copy-free reader as a stream uses it: unused bytes are offered again
// with the next arrival, and an output too small for a chunk is reported,
// not split. Opened into a separate buffer or where the bytes lie.
TEST(VmessSession, BodyOpensStraightIntoTheCallersBufferUnderAnySplit) {
    const Bytes big = pattern(100000, 6);
    for (auto sec : kSecurities) for (bool inPlace : {false, true}) {
        SCOPED_TRACE(testing::Message() << "security " << int(sec) << (inPlace ? " in place" : ""));
        Pair p(sec);
        Bytes response = p.responseWith(big);
        const size_t arrivals[] = {1, 7, 300, 16000, 3, 40000};
        // Some capacities are far too small for a full chunk, which forces the outFull path. The
        // list has five entries against six arrival sizes, so the pairing shifts from round to
        // round.
        const size_t caps[] = {65536, 100, 16384, 1, 5000};
        Bytes kept, plain, out;
        bool eof = false;
        size_t at = 0, i = 0;
        // The guard bounds the loop, so a reader that stops making progress fails the eof check
        // below instead of hanging the test.
        for (int guard = 0; !eof && guard < 100000; ++guard, ++i) {
            vmess::Opened r;
            out.assign(caps[i % std::size(caps)], 0);
            // In place, the output overwrites the sealed bytes in kept, while the permitted output
            // size still comes from out.
            uint8_t* dst = inPlace ? kept.data() : out.data();
            ASSERT_EQ(p.client.decodeInto(kept.data(), kept.size(), dst, out.size(), r, eof), vmess::Status::Ok);
            ASSERT_LE(r.used, kept.size());
            // The plaintext has to be copied before kept is trimmed, because in the in-place case
            // it lies in that same buffer.
            plain.insert(plain.end(), dst, dst + r.written);
            // A call can write nothing for two reasons. outFull says a chunk is ready but the
            // buffer is too small; without it, the reader is waiting for more input.
            if (r.outFull && r.written == 0) {
                // Nothing fit: the caller opens the chunk aside.
                out.assign(vmess::kMaxChunkSealed, 0);
                ASSERT_EQ(p.client.decodeInto(kept.data() + r.used, kept.size() - r.used, out.data(), out.size(), r, eof),
                          vmess::Status::Ok);
                ASSERT_GT(r.written, 0u);
                plain.insert(plain.end(), out.begin(), out.begin() + static_cast<long>(r.written));
                kept.erase(kept.begin(), kept.begin() + static_cast<long>(r.used));
                continue;
            }
            kept.erase(kept.begin(), kept.begin() + static_cast<long>(r.used));
            // Input is added only once the offered bytes yield nothing more, so chunks that are
            // already complete are drained first.
            if (r.written == 0 && !eof) {
                ASSERT_LT(at, response.size()) << "stalled with the whole response offered";
                size_t k = std::min(arrivals[i % std::size(arrivals)], response.size() - at);
                kept.insert(kept.end(), response.begin() + static_cast<long>(at), response.begin() + static_cast<long>(at + k));
                at += k;
            }
        }
        EXPECT_TRUE(eof);
        EXPECT_EQ(plain, big);

        // A tampered chunk fails here too.
        Pair q(sec);
        Bytes bad = q.responseWith(big);
        // Ten bytes into the first chunk is past its two length bytes and inside the sealed
        // payload, so the tag check has to catch it.
        bad[kResponseHeaderSize + 10] ^= 1;
        vmess::Opened r;
        // Large enough for the whole body, so the failure can't come from a lack of output space.
        Bytes sink(big.size());
        EXPECT_EQ(q.client.decodeInto(bad.data(), bad.size(), sink.data(), sink.size(), r, eof), vmess::Status::ChunkAuth);
    }
}

TEST(VmessSession, DatagramsKeepTheirBoundaries) {
    for (auto sec : kSecurities) {
        Pair p(sec, vmess::Command::Udp);
        // The smallest allowed datagram, a middling one and the largest that fits a single chunk.
        const std::vector<Bytes> datagrams = {pattern(1, 1), pattern(512, 2), pattern(vmess::kMaxChunkPayload, 3)};
        Bytes wire;
        for (const Bytes& d : datagrams) ASSERT_TRUE(p.client.encodePacket(d.data(), d.size(), wire));
        // An empty datagram would look like the end mark, and one over the limit can't be split
        // without losing its boundary. Both are refused and must leave wire untouched, or the ends
        // checked below would not match.
        EXPECT_FALSE(p.client.encodePacket(datagrams[0].data(), 0, wire));
        Bytes tooBig(vmess::kMaxChunkPayload + 1);
        EXPECT_FALSE(p.client.encodePacket(tooBig.data(), tooBig.size(), wire));

        Bytes got;
        std::vector<size_t> ends;
        bool eof = false;
        ASSERT_EQ(p.server->requestBody().read(wire.data(), wire.size(), got, eof, &ends), vmess::Status::Ok);
        // Ends are running totals: 1, then 1 + 512 = 513, then 513 plus a full chunk. A receiver
        // cuts the datagrams apart at these points.
        EXPECT_EQ(ends, (std::vector<size_t>{1, 513, 513 + vmess::kMaxChunkPayload}));

        Bytes response;
        p.server->writeResponseHeader(response);
        for (const Bytes& d : datagrams) p.server->responseBody().writePacket(d.data(), d.size(), response);
        Bytes plain;
        // The client's plaintext starts in an empty buffer, so its offsets count from zero again
        // and the old entries must go.
        ends.clear();
        ASSERT_EQ(feed(response, {7, 1000},
                       [&](const uint8_t* d, size_t n) { return p.client.decode(d, n, plain, eof, &ends); }),
                  vmess::Status::Ok);
        EXPECT_EQ(ends, (std::vector<size_t>{1, 513, 513 + vmess::kMaxChunkPayload}));
        // No end mark was written, so running out of input alone must not count as the end of the
        // stream.
        EXPECT_FALSE(eof);
    }
}

// Response headers a server may legally send, and ones it must not.
TEST(VmessSession, ResponseHeaderChecks) {
    struct Case {
        const char* name;
        Bytes header;  // plain; byte 0 is replaced by the session's V unless wrongAuth
        bool wrongAuth;
        vmess::Status want;
    };
    // The third byte announces a command and the fourth its length of 20. Filling up to 24 bytes
    // supplies exactly those 20, whereas the overrun case below announces 9 and holds 2.
    Bytes dynamicPort = {0, 0, 1, 20};
    dynamicPort.resize(24, 7);
    const Case cases[] = {
        {"plain", {0, 0, 0, 0}, false, vmess::Status::Ok},
        {"with a command", dynamicPort, false, vmess::Status::Ok},
        {"other request", {0, 0, 0, 0}, true, vmess::Status::ResponseAuthMismatch},
        {"too short", {0, 0, 0}, false, vmess::Status::ResponseHeaderInvalid},
        {"command overruns", {0, 0, 1, 9, 1, 2}, false, vmess::Status::ResponseHeaderInvalid},
    };
    const Bytes body = pattern(3000, 8);
    for (const Case& c : cases) {
        Pair p(vmess::Security::Aes128Gcm);
        Bytes header = c.header;
        // The client compares this byte with the value it sent in its request. Adding one gives a
        // different value even at 255, where the cast wraps to 0.
        header[0] = static_cast<uint8_t>(p.request.responseAuth + (c.wrongAuth ? 1 : 0));
        Bytes response;
        // Sealed directly with the session's key and IV, so malformed headers still pass
        // authentication and reach the checks on their content.
        vmess::sealResponseHeader(p.request.bodyKey, p.request.bodyIv, header.data(), header.size(), response);
        p.server->responseBody().write(body.data(), body.size(), response);
        Bytes plain;
        bool eof = false;
        EXPECT_EQ(feed(response, {3, 11}, [&](const uint8_t* d, size_t n) { return p.client.decode(d, n, plain, eof); }),
                  c.want)
            << c.name;
        // The body is already on the wire behind the header, so this also shows that a refused
        // header releases no plaintext.
        EXPECT_EQ(plain, c.want == vmess::Status::Ok ? body : Bytes()) << c.name;
    }
}

TEST(VmessSession, TamperedServerBytesFailAndStayFailed) {
    struct Case {
        const char* name;
        size_t at;
        vmess::Status want;
    };
    // The sealed length fills offsets 0 to 17 and the sealed header 18 to 37. The last case skips
    // the chunk's two length bytes and changes the payload at offset 45.
    const Case cases[] = {
        {"sealed length", 3, vmess::Status::ResponseHeaderAuth},
        {"length tag", 17, vmess::Status::ResponseHeaderAuth},
        {"sealed header", 20, vmess::Status::ResponseHeaderAuth},
        {"first chunk payload", kResponseHeaderSize + 2 + 5, vmess::Status::ChunkAuth},
    };
    const Bytes body = pattern(50000, 9);
    for (auto sec : kSecurities) {
        for (const Case& c : cases) {
            Pair p(sec);
            Bytes response = p.responseWith(body);
            response[c.at] ^= 0x01;
            Bytes plain;
            bool eof = false;
            EXPECT_EQ(p.client.decode(response.data(), response.size(), plain, eof), c.want) << c.name;
            EXPECT_TRUE(plain.empty()) << c.name;
            EXPECT_FALSE(eof);
            // One more byte gets the same status back. The session remembers its failure and does
            // not try to pick up the stream again.
            EXPECT_EQ(p.client.decode(response.data(), 1, plain, eof), c.want) << c.name;
        }
        // A later chunk failing keeps the chunks before it. Without padding
        // every full chunk is length + payload + tag.
        Pair p(sec, vmess::Command::Tcp, false);
        Bytes response = p.responseWith(body);
        // Skips the response header, the whole first chunk and the second chunk's length bytes,
        // then lands 100 bytes into the second payload. The sum holds only without padding.
        response[kResponseHeaderSize + (2 + vmess::kMaxChunkPayload + 16) + 2 + 100] ^= 0x80;
        Bytes plain;
        bool eof = false;
        EXPECT_EQ(p.client.decode(response.data(), response.size(), plain, eof), vmess::Status::ChunkAuth);
        // The first chunk had its own valid tag, so its plaintext stays delivered. Nothing from
        // the damaged chunk is added.
        EXPECT_EQ(plain, Bytes(body.begin(), body.begin() + vmess::kMaxChunkPayload));
    }
}

TEST(VmessSession, ChunkLengthBelowItsTagIsRejected) {
    vmess::Key16 key{}, iv{};
    iv[3] = 9;
    vmess::ChunkWriter writer(vmess::Security::Aes128Gcm, key, iv, false, {});
    // Reader and writer must agree on cipher, key, IV and padding, since the mask over the chunk
    // length is derived from them.
    vmess::ChunkReader reader(vmess::Security::Aes128Gcm, key, iv, false);
    Bytes wire;
    Bytes five = {1, 2, 3, 4, 5};
    writer.write(five.data(), five.size(), wire);
    // The true length is 5 + 16; turn it into 3 under the same mask.
    uint16_t delta = (5 + 16) ^ 3;
    // The length is sent high byte first. 21 ^ 3 is 22, or 0x0016, so this line changes nothing
    // here and the next one does the work. Since the mask is applied by XOR, it cancels out and
    // the reader sees 3.
    wire[0] ^= static_cast<uint8_t>(delta >> 8);
    wire[1] ^= static_cast<uint8_t>(delta);
    Bytes plain;
    bool eof = false;
    // A length of 3 can't hold the 16-byte tag. The status shows it is refused as a length, before
    // tag checking; subtracting 16 from it in unsigned arithmetic would give a huge payload size.
    EXPECT_EQ(reader.read(wire.data(), wire.size(), plain, eof), vmess::Status::ChunkLength);
}

}  // namespace
