#pragma once
// VMess client protocol (AEAD request header, alterId 0) as pure byte-in /
// byte-out objects. Nothing here touches a socket, a clock-driven timer or a
// thread: the caller moves bytes between a ClientSession and the network.
//
//   vmess::ClientSession s(uuid, vmess::Security::Aes128Gcm, vmess::Command::Tcp, target);
//   s.writeRequestHeader(out);          // once, first
//   s.encode(data, n, out);             // as often as there is data; send `out`
//   s.encodeEnd(out);                   // our direction is finished
//   s.decode(bytes, m, plain, eof);     // whatever arrived, split anywhere
//
// Every output is appended to the caller's vector, so one vector per direction
// can be cleared and reused without new allocations. A session is not
// thread-safe; one coroutine (or one thread per direction: encode* and decode
// share no state) drives it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmess/crypto.h"

namespace vmess {

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // Canonical 8-4-4-4-12 hex, also braced, "urn:uuid:"-prefixed or 32 bare
    // hex digits; any letter case.
    static std::optional<Uuid> parse(std::string_view text);
    std::string toString() const;  // canonical, lower case
    bool operator==(const Uuid&) const = default;
};

// The per-user key all header keys derive from: MD5(uuid bytes + fixed salt).
Key16 cmdKey(const Uuid& user);

// Body encryption, with the numbers the request header carries.
enum class Security : uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4 };

// sing-box names: "aes-128-gcm", "chacha20-poly1305", and "auto" (AES-GCM,
// which every x86-64 and ARMv8 machine runs in hardware). Others: nothing.
std::optional<Security> parseSecurity(std::string_view name);

enum class Command : uint8_t { Tcp = 1, Udp = 2 };

// Request option bits. A session always asks for all three (padding unless
// SessionOptions turns it off).
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;

struct Address {
    enum class Type : uint8_t { IPv4 = 1, Domain = 2, IPv6 = 3 };
    Type type = Type::IPv4;
    std::array<uint8_t, 16> ip{};  // network order; IPv4 uses the first 4
    std::string domain;            // 1..255 bytes when type is Domain
    uint16_t port = 0;

    static Address ipv4(std::array<uint8_t, 4> ip, uint16_t port);
    static Address ipv6(std::array<uint8_t, 16> ip, uint16_t port);
    // Nothing when the name is empty or longer than 255 bytes.
    static std::optional<Address> domainName(std::string_view name, uint16_t port);
    // An IPv4 or IPv6 literal (brackets allowed) becomes an address, anything
    // else a domain name.
    static std::optional<Address> fromHost(std::string_view host, uint16_t port);
    bool operator==(const Address&) const = default;
};

enum class Status : uint8_t {
    Ok,
    ResponseHeaderAuth,     // response header failed authentication
    ResponseAuthMismatch,   // response header answers another request
    ResponseHeaderInvalid,  // response header too short for its fields
    ChunkAuth,              // a body chunk failed authentication
    ChunkLength,            // a body chunk length smaller than its own tag and padding
    RequestAuthId,          // server side: AuthID did not decrypt to a valid value
    RequestHeaderAuth,      // server side: request header failed authentication
    RequestHeaderInvalid,   // server side: bad checksum, version or field
};

const char* statusText(Status s);

using RandomFn = std::function<void(uint8_t*, size_t)>;

// Largest payload of one body chunk: the length field counts payload, tag and
// up to 63 bytes of padding and must stay within 16 KiB.
inline constexpr size_t kMaxChunkPayload = 16384 - Aead::kTagSize - 64;
// What a reader must be ready for: the 16-bit length field allows more.
inline constexpr size_t kMaxChunkSealed = 65535;

// Sends a byte stream as sealed chunks: [masked length][payload + tag][padding].
class ChunkWriter {
public:
    ChunkWriter(Security security, const Key16& key, const Key16& iv, bool globalPadding, RandomFn random);

    // Splits into chunks of at most kMaxChunkPayload; n == 0 writes nothing.
    void write(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
    // Exactly one chunk (one UDP datagram); false when n is 0 or too large.
    bool writePacket(const uint8_t* data, size_t n, std::vector<uint8_t>& out);
    // The empty chunk that ends the stream.
    void writeEnd(std::vector<uint8_t>& out);

private:
    void seal(const uint8_t* data, size_t n, std::vector<uint8_t>& out);

    Aead aead_;
    Shake128 mask_;
    bool padding_;
    RandomFn random_;
    std::array<uint8_t, Aead::kNonceSize> nonce_{};
    uint16_t count_ = 0;
};

// Progress of an in-place style read (see ClientSession::decodeInto).
struct Opened {
    size_t used = 0;      // input bytes consumed
    size_t written = 0;   // plain text bytes written to the output
    bool outFull = false;  // stopped at a whole chunk whose payload does not fit
};

// Reads the chunk stream ChunkWriter produces, from input split anywhere.
class ChunkReader {
public:
    ChunkReader(Security security, const Key16& key, const Key16& iv, bool globalPadding);

    // Appends the payload of every complete chunk to `plain`. With
    // packetEnds, also appends the end offset in `plain` of each chunk (the
    // datagram boundaries of a UDP session). eof turns true at the empty
    // chunk; bytes after it are ignored. An error is final.
    Status read(const uint8_t* data, size_t n, std::vector<uint8_t>& plain, bool& eof,
                std::vector<size_t>* packetEnds = nullptr);
    // Opens the whole chunks at the front of in[0, n) straight into out[0,
    // cap), no copy on the way; stops at a chunk not all in `in` (the caller
    // keeps the bytes not used and offers them again with more) or one that
    // does not fit. out may be in itself: each chunk's text then moves down
    // over the framing before it. Not to be mixed with read() on one reader.
    Status readInto(const uint8_t* in, size_t n, uint8_t* out, size_t cap, Opened& r, bool& eof);

private:
    enum class State : uint8_t { Length, Body, Done };
    // Takes a chunk's length field: its sealed size and padding; false when invalid.
    bool startChunk(const uint8_t* field);

    Aead aead_;
    Shake128 mask_;
    bool padding_;
    State state_ = State::Length;
    Status failed_ = Status::Ok;
    std::array<uint8_t, Aead::kNonceSize> nonce_{};
    uint16_t count_ = 0;
    size_t chunkSize_ = 0;  // sealed payload + tag + padding
    size_t padSize_ = 0;
    std::vector<uint8_t> pending_;  // a partial length field or chunk
};

struct SessionOptions {
    bool globalPadding = true;  // random padding after every chunk
    int64_t unixTime = 0;       // AuthID time in seconds; 0: the system clock
    RandomFn random;            // empty: the system's secure generator
};

class ClientSession {
public:
    ClientSession(const Uuid& user, Security security, Command command, const Address& target,
                  SessionOptions options = {});

    // The AEAD request header (AuthID, sealed length, nonce, sealed header).
    // Call once, before any body bytes.
    void writeRequestHeader(std::vector<uint8_t>& out);

    void encode(const uint8_t* data, size_t n, std::vector<uint8_t>& out) { writer_.write(data, n, out); }
    // UDP: one datagram per chunk; false when it is empty or over kMaxChunkPayload.
    bool encodePacket(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
        return writer_.writePacket(data, n, out);
    }
    void encodeEnd(std::vector<uint8_t>& out) { writer_.writeEnd(out); }

    // Takes server bytes (response header, then the body chunk stream) split
    // at any point, appending the body's plain text. eof turns true when the
    // server ends its stream. A failure is final and reported on every later
    // call; the connection should then be closed.
    Status decode(const uint8_t* data, size_t n, std::vector<uint8_t>& plain, bool& eof,
                  std::vector<size_t>* packetEnds = nullptr);
    // The same for a TCP session, with no copies: body plain text goes
    // straight from in[0, n) into out[0, cap) as ChunkReader::readInto
    // describes; bytes not used must be offered again, with more after them.
    // Not to be mixed with decode() on one session.
    Status decodeInto(const uint8_t* in, size_t n, uint8_t* out, size_t cap, Opened& r, bool& eof);

    const Key16& requestKey() const { return requestKey_; }
    const Key16& requestIv() const { return requestIv_; }

private:
    enum class State : uint8_t { Length, Header, Body };
    // The response header's parts, each whole; failed_ set when they are bad.
    Status openHeaderLength(const uint8_t* p);
    Status openHeader(const uint8_t* p);

    Key16 cmdKey_;
    Security security_;
    Command command_;
    Address target_;
    SessionOptions options_;
    Key16 requestKey_{};
    Key16 requestIv_{};
    Key16 responseKey_{};
    Key16 responseIv_{};
    uint8_t responseAuth_ = 0;
    ChunkWriter writer_;
    ChunkReader reader_;

    State state_ = State::Length;
    Status failed_ = Status::Ok;
    size_t headerSize_ = 0;
    std::vector<uint8_t> pending_;
};

// The response body key and IV a request's body key and IV imply.
Key16 responseKeyFor(const Key16& requestKey);
Key16 responseIvFor(const Key16& requestIv);

}  // namespace vmess
