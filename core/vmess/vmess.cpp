#include "vmess/vmess.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <chrono>
#include <cstring>

#include "vmess/protocol.h"

namespace vmess {

using namespace detail;

// ---- identity and names ----------------------------------------------------

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (startsWithFold(text, "urn:uuid:")) text.remove_prefix(9);
    else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);

    std::string digits;
    if (text.size() == 36) {
        for (size_t i = 0; i < text.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return std::nullopt;
    }
    Uuid u;
    for (size_t i = 0; i < 16; ++i) {
        int hi = hexValue(digits[2 * i]), lo = hexValue(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return u;
}

std::string Uuid::toString() const {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[bytes[i] >> 4]);
        s.push_back(hex[bytes[i] & 15]);
    }
    return s;
}

Key16 cmdKey(const Uuid& user) {
    std::vector<uint8_t> in(user.bytes.begin(), user.bytes.end());
    append(in, bytesOf(kCmdKeySalt));
    return md5(in);
}

std::optional<Security> parseSecurity(std::string_view name) {
    if (name.empty() || name == "auto" || name == "aes-128-gcm") return Security::Aes128Gcm;
    if (name == "chacha20-poly1305") return Security::Chacha20Poly1305;
    return std::nullopt;
}

Address Address::ipv4(std::array<uint8_t, 4> ip, uint16_t port) {
    Address a;
    a.type = Type::IPv4;
    std::memcpy(a.ip.data(), ip.data(), ip.size());
    a.port = port;
    return a;
}

Address Address::ipv6(std::array<uint8_t, 16> ip, uint16_t port) {
    Address a;
    a.type = Type::IPv6;
    a.ip = ip;
    a.port = port;
    return a;
}

std::optional<Address> Address::domainName(std::string_view name, uint16_t port) {
    if (name.empty() || name.size() > 255) return std::nullopt;
    Address a;
    a.type = Type::Domain;
    a.domain = std::string(name);
    a.port = port;
    return a;
}

std::optional<Address> Address::fromHost(std::string_view host, uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string h(host);
    std::array<uint8_t, 4> v4{};
    if (inet_pton(AF_INET, h.c_str(), v4.data()) == 1) return ipv4(v4, port);
    std::array<uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, h.c_str(), v6.data()) == 1) return ipv6(v6, port);
    return domainName(host, port);
}

const char* statusText(Status s) {
    switch (s) {
    case Status::Ok: return "ok";
    case Status::ResponseHeaderAuth: return "vmess: response header failed authentication";
    case Status::ResponseAuthMismatch: return "vmess: response header does not answer this request";
    case Status::ResponseHeaderInvalid: return "vmess: malformed response header";
    case Status::ChunkAuth: return "vmess: body chunk failed authentication";
    case Status::ChunkLength: return "vmess: invalid body chunk length";
    case Status::RequestAuthId: return "vmess: invalid request auth id";
    case Status::RequestHeaderAuth: return "vmess: request header failed authentication";
    case Status::RequestHeaderInvalid: return "vmess: malformed request header";
    }
    return "vmess: unknown error";
}

Key16 responseKeyFor(const Key16& requestKey) {
    Digest32 d = sha256(requestKey);
    Key16 k;
    std::memcpy(k.data(), d.data(), k.size());
    return k;
}

Key16 responseIvFor(const Key16& requestIv) { return responseKeyFor(requestIv); }

// ---- body chunks -----------------------------------------------------------

namespace {

Aead bodyAead(Security security, const Key16& key, bool encrypt) {
    if (security == Security::Aes128Gcm) return Aead(Cipher::Aes128Gcm, key, encrypt);
    // ChaCha20 takes 32 bytes: MD5(key) followed by MD5 of that.
    std::array<uint8_t, 32> k;
    Key16 first = md5(key);
    Key16 second = md5(first);
    std::memcpy(k.data(), first.data(), 16);
    std::memcpy(k.data() + 16, second.data(), 16);
    return Aead(Cipher::Chacha20Poly1305, k, encrypt);
}

// The per-chunk nonce: a big-endian counter, then bytes 2..11 of the IV.
Nonce bodyNonce(const Key16& iv) {
    Nonce n{};
    std::memcpy(n.data() + 2, iv.data() + 2, 10);
    return n;
}

void setCount(Nonce& n, uint16_t count) {
    n[0] = static_cast<uint8_t>(count >> 8);
    n[1] = static_cast<uint8_t>(count);
}

}  // namespace

ChunkWriter::ChunkWriter(Security security, const Key16& key, const Key16& iv, bool globalPadding, RandomFn random)
    : aead_(bodyAead(security, key, true)), mask_(iv), padding_(globalPadding),
      random_(random ? std::move(random) : RandomFn(randomBytes)), nonce_(bodyNonce(iv)) {}

void ChunkWriter::seal(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    // The padding length is drawn before the mask, from the same stream.
    size_t pad = padding_ ? mask_.next16() % 64 : 0;
    uint16_t mask = mask_.next16();
    size_t size = n + Aead::kTagSize + pad;
    putBe16(out, static_cast<uint16_t>(size ^ mask));
    size_t pos = out.size();
    out.resize(pos + size);
    setCount(nonce_, count_++);
    aead_.seal(nonce_.data(), {}, data, n, out.data() + pos);
    if (pad > 0) random_(out.data() + pos + n + Aead::kTagSize, pad);
}

void ChunkWriter::write(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    while (n > 0) {
        size_t k = std::min(n, kMaxChunkPayload);
        seal(data, k, out);
        data += k;
        n -= k;
    }
}

bool ChunkWriter::writePacket(const uint8_t* data, size_t n, std::vector<uint8_t>& out) {
    if (n == 0 || n > kMaxChunkPayload) return false;
    seal(data, n, out);
    return true;
}

void ChunkWriter::writeEnd(std::vector<uint8_t>& out) { seal(nullptr, 0, out); }

ChunkReader::ChunkReader(Security security, const Key16& key, const Key16& iv, bool globalPadding)
    : aead_(bodyAead(security, key, false)), mask_(iv), padding_(globalPadding), nonce_(bodyNonce(iv)) {}

bool ChunkReader::startChunk(const uint8_t* field) {
    uint16_t raw = be16(field);
    padSize_ = padding_ ? mask_.next16() % 64 : 0;
    chunkSize_ = static_cast<uint16_t>(raw ^ mask_.next16());
    return chunkSize_ >= Aead::kTagSize + padSize_;
}

Status ChunkReader::read(const uint8_t* data, size_t n, std::vector<uint8_t>& plain, bool& eof,
                         std::vector<size_t>* packetEnds) {
    eof = state_ == State::Done;
    if (failed_ != Status::Ok) return failed_;
    while (state_ != State::Done) {
        if (state_ == State::Length) {
            const uint8_t* p = take(pending_, data, n, 2);
            if (!p) return Status::Ok;
            bool ok = startChunk(p);
            pending_.clear();
            if (!ok) return failed_ = Status::ChunkLength;
            state_ = State::Body;
        }
        const uint8_t* p = take(pending_, data, n, chunkSize_);
        if (!p) return Status::Ok;
        size_t sealed = chunkSize_ - padSize_;
        size_t size = sealed - Aead::kTagSize;
        size_t pos = plain.size();
        plain.resize(pos + size);
        setCount(nonce_, count_++);
        if (!aead_.open(nonce_.data(), {}, p, sealed, plain.data() + pos)) {
            plain.resize(pos);
            return failed_ = Status::ChunkAuth;
        }
        pending_.clear();
        if (size == 0) {
            state_ = State::Done;
            break;
        }
        if (packetEnds) packetEnds->push_back(plain.size());
        state_ = State::Length;
    }
    eof = true;
    return Status::Ok;
}

Status ChunkReader::readInto(const uint8_t* in, size_t n, uint8_t* out, size_t cap, Opened& r, bool& eof) {
    eof = state_ == State::Done;
    if (failed_ != Status::Ok) return failed_;
    while (state_ != State::Done) {
        if (state_ == State::Length) {
            if (n - r.used < 2) return Status::Ok;
            if (!startChunk(in + r.used)) return failed_ = Status::ChunkLength;
            r.used += 2;
            state_ = State::Body;
        }
        if (n - r.used < chunkSize_) return Status::Ok;
        size_t sealed = chunkSize_ - padSize_;
        size_t size = sealed - Aead::kTagSize;
        if (size > cap - r.written) {
            r.outFull = true;
            return Status::Ok;
        }
        setCount(nonce_, count_++);
        if (!aead_.open(nonce_.data(), {}, in + r.used, sealed, out + r.written)) return failed_ = Status::ChunkAuth;
        r.used += chunkSize_;
        r.written += size;
        state_ = size == 0 ? State::Done : State::Length;
    }
    eof = true;
    return Status::Ok;
}

// ---- client session ----------------------------------------------------------

namespace {

SessionOptions withDefaults(SessionOptions o) {
    if (!o.random) o.random = randomBytes;
    return o;
}

Key16 randomKey(const RandomFn& random) {
    Key16 k;
    random(k.data(), k.size());
    return k;
}

uint8_t randomByte(const RandomFn& random) {
    uint8_t b;
    random(&b, 1);
    return b;
}

void putBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::array<uint8_t, 16> makeAuthId(const Key16& cmdKey, int64_t unixTime, const RandomFn& random) {
    std::array<uint8_t, 16> id{};
    auto t = static_cast<uint64_t>(unixTime);
    for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
    random(id.data() + 8, 4);
    uint32_t crc = crc32(ByteView(id.data(), 12));
    for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return aes128EncryptBlock(kdf16(cmdKey, {bytesOf(kAuthIdKey)}), id);
}

}  // namespace

ClientSession::ClientSession(const Uuid& user, Security security, Command command, const Address& target,
                             SessionOptions options)
    : cmdKey_(cmdKey(user)), security_(security), command_(command), target_(target),
      options_(withDefaults(std::move(options))), requestKey_(randomKey(options_.random)),
      requestIv_(randomKey(options_.random)), responseKey_(responseKeyFor(requestKey_)),
      responseIv_(responseIvFor(requestIv_)), responseAuth_(randomByte(options_.random)),
      writer_(security, requestKey_, requestIv_, options_.globalPadding, options_.random),
      reader_(security, responseKey_, responseIv_, options_.globalPadding) {}

void ClientSession::writeRequestHeader(std::vector<uint8_t>& out) {
    std::vector<uint8_t> h;
    h.reserve(64 + target_.domain.size());
    h.push_back(kVersion);
    append(h, requestIv_);
    append(h, requestKey_);
    h.push_back(responseAuth_);
    h.push_back(static_cast<uint8_t>(kOptionChunkStream | kOptionChunkMasking |
                                     (options_.globalPadding ? kOptionGlobalPadding : 0)));
    uint8_t padding = randomByte(options_.random) & 0x0F;
    h.push_back(static_cast<uint8_t>(padding << 4 | static_cast<uint8_t>(security_)));
    h.push_back(0);  // reserved
    h.push_back(static_cast<uint8_t>(command_));
    putBe16(h, target_.port);
    h.push_back(static_cast<uint8_t>(target_.type));
    switch (target_.type) {
    case Address::Type::IPv4: append(h, ByteView(target_.ip.data(), 4)); break;
    case Address::Type::IPv6: append(h, target_.ip); break;
    case Address::Type::Domain:
        h.push_back(static_cast<uint8_t>(target_.domain.size()));
        append(h, bytesOf(target_.domain));
        break;
    }
    size_t at = h.size();
    h.resize(at + padding);
    options_.random(h.data() + at, padding);
    putBe32(h, fnv1a32(h));

    int64_t now = options_.unixTime != 0
                      ? options_.unixTime
                      : std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto authId = makeAuthId(cmdKey_, now, options_.random);
    std::array<uint8_t, kConnectionNonceSize> nonce;
    options_.random(nonce.data(), nonce.size());

    append(out, authId);
    uint8_t length[2] = {static_cast<uint8_t>(h.size() >> 8), static_cast<uint8_t>(h.size())};
    size_t pos = out.size();
    out.resize(pos + kSealedLengthSize);
    Aead(Cipher::Aes128Gcm, kdf16(cmdKey_, {bytesOf(kHeaderLengthKey), authId, nonce}), true)
        .seal(nonce12(kdf(cmdKey_, {bytesOf(kHeaderLengthNonce), authId, nonce})).data(), authId, length, 2,
              out.data() + pos);
    append(out, nonce);
    pos = out.size();
    out.resize(pos + h.size() + Aead::kTagSize);
    Aead(Cipher::Aes128Gcm, kdf16(cmdKey_, {bytesOf(kHeaderKey), authId, nonce}), true)
        .seal(nonce12(kdf(cmdKey_, {bytesOf(kHeaderNonce), authId, nonce})).data(), authId, h.data(), h.size(),
              out.data() + pos);
}

Status ClientSession::openHeaderLength(const uint8_t* p) {
    uint8_t length[2];
    Aead aead(Cipher::Aes128Gcm, kdf16(responseKey_, {bytesOf(kResponseLengthKey)}), false);
    if (!aead.open(nonce12(kdf(responseIv_, {bytesOf(kResponseLengthIv)})).data(), {}, p, kSealedLengthSize, length))
        return failed_ = Status::ResponseHeaderAuth;
    headerSize_ = be16(length);
    state_ = State::Header;
    return Status::Ok;
}

Status ClientSession::openHeader(const uint8_t* p) {
    std::vector<uint8_t> header(std::max<size_t>(headerSize_, 1));
    Aead aead(Cipher::Aes128Gcm, kdf16(responseKey_, {bytesOf(kResponseKey)}), false);
    if (!aead.open(nonce12(kdf(responseIv_, {bytesOf(kResponseIv)})).data(), {}, p, headerSize_ + Aead::kTagSize,
                   header.data()))
        return failed_ = Status::ResponseHeaderAuth;
    // V, options, command, command length, command body.
    if (headerSize_ < 4 || 4u + header[3] > headerSize_) return failed_ = Status::ResponseHeaderInvalid;
    if (header[0] != responseAuth_) return failed_ = Status::ResponseAuthMismatch;
    state_ = State::Body;
    return Status::Ok;
}

Status ClientSession::decode(const uint8_t* data, size_t n, std::vector<uint8_t>& plain, bool& eof,
                             std::vector<size_t>* packetEnds) {
    eof = false;
    if (failed_ != Status::Ok) return failed_;
    while (state_ != State::Body) {
        size_t need = state_ == State::Length ? kSealedLengthSize : headerSize_ + Aead::kTagSize;
        const uint8_t* p = take(pending_, data, n, need);
        if (!p) return Status::Ok;
        Status s = state_ == State::Length ? openHeaderLength(p) : openHeader(p);
        pending_.clear();
        if (s != Status::Ok) return s;
    }
    pending_.shrink_to_fit();
    Status s = reader_.read(data, n, plain, eof, packetEnds);
    if (s != Status::Ok) failed_ = s;
    return s;
}

Status ClientSession::decodeInto(const uint8_t* in, size_t n, uint8_t* out, size_t cap, Opened& r, bool& eof) {
    eof = false;
    r = {};
    if (failed_ != Status::Ok) return failed_;
    while (state_ != State::Body) {
        size_t need = state_ == State::Length ? kSealedLengthSize : headerSize_ + Aead::kTagSize;
        if (n - r.used < need) return Status::Ok;
        Status s = state_ == State::Length ? openHeaderLength(in + r.used) : openHeader(in + r.used);
        if (s != Status::Ok) return s;
        r.used += need;
    }
    Status s = reader_.readInto(in, n, out, cap, r, eof);
    if (s != Status::Ok) failed_ = s;
    return s;
}

}  // namespace vmess
