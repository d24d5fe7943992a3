#include "vmess/server.h"

#include <cstring>

#include "vmess/protocol.h"

namespace vmess {

using namespace detail;

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reads the plain request header; false on any field out of place.
bool parseHeader(const uint8_t* h, size_t n, Request& r) {
    constexpr size_t kMin = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1 + 2 + 1 + 4;
    if (n < kMin || fnv1a32(ByteView(h, n - 4)) != be32(h + n - 4)) return false;
    size_t p = 0;
    if (h[p++] != kVersion) return false;
    std::memcpy(r.bodyIv.data(), h + p, 16);
    p += 16;
    std::memcpy(r.bodyKey.data(), h + p, 16);
    p += 16;
    r.responseAuth = h[p++];
    r.options = h[p++];
    size_t padding = h[p] >> 4;
    uint8_t security = h[p++] & 0x0F;
    if (security != static_cast<uint8_t>(Security::Aes128Gcm) &&
        security != static_cast<uint8_t>(Security::Chacha20Poly1305))
        return false;
    r.security = static_cast<Security>(security);
    ++p;  // reserved
    uint8_t command = h[p++];
    if (command != static_cast<uint8_t>(Command::Tcp) && command != static_cast<uint8_t>(Command::Udp)) return false;
    r.command = static_cast<Command>(command);
    uint16_t port = be16(h + p);
    p += 2;
    uint8_t type = h[p++];
    size_t rest = n - 4;  // bytes before the checksum
    auto fits = [&](size_t k) { return p + k <= rest; };
    switch (type) {
    case static_cast<uint8_t>(Address::Type::IPv4): {
        if (!fits(4)) return false;
        std::array<uint8_t, 4> ip;
        std::memcpy(ip.data(), h + p, 4);
        r.target = Address::ipv4(ip, port);
        p += 4;
        break;
    }
    case static_cast<uint8_t>(Address::Type::IPv6): {
        if (!fits(16)) return false;
        std::array<uint8_t, 16> ip;
        std::memcpy(ip.data(), h + p, 16);
        r.target = Address::ipv6(ip, port);
        p += 16;
        break;
    }
    case static_cast<uint8_t>(Address::Type::Domain): {
        if (!fits(1) || !fits(1 + size_t{h[p]})) return false;
        auto a = Address::domainName(std::string_view(reinterpret_cast<const char*>(h + p + 1), h[p]), port);
        if (!a) return false;
        r.target = *a;
        p += 1 + size_t{h[p]};
        break;
    }
    default: return false;
    }
    return p + padding == rest;
}

}  // namespace

Status openRequestHeader(const Key16& cmdKey, const uint8_t* data, size_t n, Request& request, size_t& used) {
    used = 0;
    constexpr size_t kFixed = kAuthIdSize + kSealedLengthSize + kConnectionNonceSize;
    if (n < kFixed) return Status::Ok;
    ByteView authId(data, kAuthIdSize);
    ByteView nonce(data + kAuthIdSize + kSealedLengthSize, kConnectionNonceSize);

    std::array<uint8_t, 16> sealedId;
    std::memcpy(sealedId.data(), data, sealedId.size());
    auto id = aes128DecryptBlock(kdf16(cmdKey, {bytesOf(kAuthIdKey)}), sealedId);
    if (crc32(ByteView(id.data(), 12)) != be32(id.data() + 12)) return Status::RequestAuthId;

    uint8_t length[2];
    Aead lengthAead(Cipher::Aes128Gcm, kdf16(cmdKey, {bytesOf(kHeaderLengthKey), authId, nonce}), false);
    if (!lengthAead.open(nonce12(kdf(cmdKey, {bytesOf(kHeaderLengthNonce), authId, nonce})).data(), authId,
                         data + kAuthIdSize, kSealedLengthSize, length))
        return Status::RequestHeaderAuth;
    size_t size = be16(length);
    if (n < kFixed + size + Aead::kTagSize) return Status::Ok;

    std::vector<uint8_t> header(std::max<size_t>(size, 1));
    Aead headerAead(Cipher::Aes128Gcm, kdf16(cmdKey, {bytesOf(kHeaderKey), authId, nonce}), false);
    if (!headerAead.open(nonce12(kdf(cmdKey, {bytesOf(kHeaderNonce), authId, nonce})).data(), authId, data + kFixed,
                         size + Aead::kTagSize, header.data()))
        return Status::RequestHeaderAuth;
    if (!parseHeader(header.data(), size, request)) return Status::RequestHeaderInvalid;
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | id[i];
    request.unixTime = static_cast<int64_t>(t);
    used = kFixed + size + Aead::kTagSize;
    return Status::Ok;
}

void sealResponseHeader(const Key16& requestKey, const Key16& requestIv, const uint8_t* header, size_t n,
                        std::vector<uint8_t>& out) {
    Key16 key = responseKeyFor(requestKey);
    Key16 iv = responseIvFor(requestIv);
    uint8_t length[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    size_t pos = out.size();
    out.resize(pos + kSealedLengthSize);
    Aead(Cipher::Aes128Gcm, kdf16(key, {bytesOf(kResponseLengthKey)}), true)
        .seal(nonce12(kdf(iv, {bytesOf(kResponseLengthIv)})).data(), {}, length, 2, out.data() + pos);
    pos = out.size();
    out.resize(pos + n + Aead::kTagSize);
    Aead(Cipher::Aes128Gcm, kdf16(key, {bytesOf(kResponseKey)}), true)
        .seal(nonce12(kdf(iv, {bytesOf(kResponseIv)})).data(), {}, header, n, out.data() + pos);
}

ServerSession::ServerSession(const Request& request, RandomFn random)
    : request_(request), random_(random ? std::move(random) : RandomFn(randomBytes)),
      requestBody_(request.security, request.bodyKey, request.bodyIv, request.globalPadding()),
      responseBody_(request.security, responseKeyFor(request.bodyKey), responseIvFor(request.bodyIv),
                    request.globalPadding(), random_) {}

void ServerSession::writeResponseHeader(std::vector<uint8_t>& out) {
    const uint8_t header[4] = {request_.responseAuth, 0, 0, 0};
    sealResponseHeader(request_.bodyKey, request_.bodyIv, header, sizeof header, out);
}

}  // namespace vmess
