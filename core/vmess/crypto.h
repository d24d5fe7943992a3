#pragma once
// The primitives VMess is built from. Public so that tests and the fuzz target
// can check them on their own; the core only needs vmess.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace vmess {

using Key16 = std::array<uint8_t, 16>;
using Digest32 = std::array<uint8_t, 32>;

using ByteView = std::span<const uint8_t>;

inline ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key16 md5(ByteView data);
Digest32 sha256(ByteView data);
uint32_t crc32(ByteView data);   // IEEE polynomial, as zlib computes it
uint32_t fnv1a32(ByteView data);

// The VMess AEAD KDF: HMAC-SHA256 keyed with "VMess AEAD KDF", then one more
// HMAC layer per path element, each using the layer below as its hash.
Digest32 kdf(ByteView key, std::initializer_list<ByteView> path);
Key16 kdf16(ByteView key, std::initializer_list<ByteView> path);

// One AES-128 block in ECB mode (the AuthID).
std::array<uint8_t, 16> aes128EncryptBlock(const Key16& key, const std::array<uint8_t, 16>& block);
std::array<uint8_t, 16> aes128DecryptBlock(const Key16& key, const std::array<uint8_t, 16>& block);

// SHAKE128 with output squeezed a little at a time: the body length masks
// and padding lengths come from one endless stream per direction.
class Shake128 {
public:
    explicit Shake128(ByteView seed);
    void squeeze(uint8_t* out, size_t n);
    uint16_t next16();  // two bytes, big-endian

private:
    void permute();
    std::array<uint64_t, 25> state_{};
    size_t offset_ = 0;  // bytes of the current block already handed out
};

enum class Cipher : uint8_t { Aes128Gcm, Chacha20Poly1305 };

// An AEAD cipher with a 12-byte nonce and 16-byte tag; the key schedule is set
// up once and each call only changes the nonce.
class Aead {
public:
    static constexpr size_t kTagSize = 16;
    static constexpr size_t kNonceSize = 12;

    Aead(Cipher cipher, ByteView key, bool encrypt);
    ~Aead();
    Aead(Aead&&) noexcept;
    Aead& operator=(Aead&&) noexcept;

    // out receives n bytes of cipher text followed by the tag.
    void seal(const uint8_t* nonce, ByteView aad, const uint8_t* in, size_t n, uint8_t* out);
    // in holds cipher text then tag (n >= kTagSize); out receives n - kTagSize
    // bytes. out may be in, or lie before it in the same buffer (the text
    // moves down as it opens).
    bool open(const uint8_t* nonce, ByteView aad, const uint8_t* in, size_t n, uint8_t* out);

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Fills with cryptographically strong random bytes.
void randomBytes(uint8_t* out, size_t n);

}  // namespace vmess
