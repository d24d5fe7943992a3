#include "vmess/crypto.h"

#include "vmess/gcm_wide.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vmess {

namespace {

[[noreturn]] void fatal(const char* what) {
    // Only reachable when OpenSSL cannot run a fixed, valid operation.
    throw std::runtime_error(std::string("vmess crypto: ") + what);
}

void digest(const EVP_MD* md, ByteView data, uint8_t* out) {
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) fatal("digest");
}

}  // namespace

Key16 md5(ByteView data) {
    Key16 out;
    digest(EVP_md5(), data, out.data());
    return out;
}

Digest32 sha256(ByteView data) {
    Digest32 out;
    digest(EVP_sha256(), data, out.data());
    return out;
}

uint32_t crc32(ByteView data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t fnv1a32(ByteView data) {
    uint32_t h = 2166136261u;
    for (uint8_t b : data) {
        h ^= b;
        h *= 16777619u;
    }
    return h;
}

// ---- KDF -----------------------------------------------------------------

namespace {

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr size_t kHmacBlock = 64;  // every layer keeps SHA-256's block size

// Layer 0 is HMAC-SHA256 under the root key; layer i is HMAC built on layer
// i-1 as its hash function, keyed with path[i-1].
Digest32 layerHash(const ByteView* path, size_t level, ByteView msg) {
    Digest32 out;
    if (level == 0) {
        unsigned len = 0;
        if (!HMAC(EVP_sha256(), kKdfRoot.data(), static_cast<int>(kKdfRoot.size()), msg.data(), msg.size(),
                  out.data(), &len))
            fatal("hmac");
        return out;
    }
    ByteView key = path[level - 1];
    uint8_t block[kHmacBlock] = {};
    if (key.size() > kHmacBlock) {
        Digest32 k = layerHash(path, level - 1, key);
        std::memcpy(block, k.data(), k.size());
    } else if (!key.empty()) {
        std::memcpy(block, key.data(), key.size());
    }
    std::vector<uint8_t> buf(kHmacBlock + std::max(msg.size(), out.size()));
    for (size_t i = 0; i < kHmacBlock; ++i) buf[i] = block[i] ^ 0x36;
    if (!msg.empty()) std::memcpy(buf.data() + kHmacBlock, msg.data(), msg.size());
    Digest32 inner = layerHash(path, level - 1, ByteView(buf.data(), kHmacBlock + msg.size()));
    for (size_t i = 0; i < kHmacBlock; ++i) buf[i] = block[i] ^ 0x5c;
    std::memcpy(buf.data() + kHmacBlock, inner.data(), inner.size());
    return layerHash(path, level - 1, ByteView(buf.data(), kHmacBlock + inner.size()));
}

}  // namespace

Digest32 kdf(ByteView key, std::initializer_list<ByteView> path) {
    return layerHash(path.begin(), path.size(), key);
}

Key16 kdf16(ByteView key, std::initializer_list<ByteView> path) {
    Digest32 full = kdf(key, path);
    Key16 out;
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

// ---- AES block -------------------------------------------------------------

namespace {

std::array<uint8_t, 16> aesBlock(const Key16& key, const std::array<uint8_t, 16>& in, int enc) {
    std::array<uint8_t, 16> out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())) == 1 && len == 16;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) fatal("aes block");
    return out;
}

}  // namespace

std::array<uint8_t, 16> aes128EncryptBlock(const Key16& key, const std::array<uint8_t, 16>& block) {
    return aesBlock(key, block, 1);
}

std::array<uint8_t, 16> aes128DecryptBlock(const Key16& key, const std::array<uint8_t, 16>& block) {
    return aesBlock(key, block, 0);
}

// ---- SHAKE128 --------------------------------------------------------------
// OpenSSL 3.0 squeezes an XOF only once, so the sponge is kept here.

namespace {

constexpr size_t kShakeRate = 168;

constexpr uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

// Round constants from the LFSR of the Keccak definition.
constexpr std::array<uint64_t, 24> makeRoundConstants() {
    std::array<uint64_t, 24> rc{};
    uint8_t lfsr = 1;
    for (int round = 0; round < 24; ++round) {
        for (int j = 0; j < 7; ++j) {
            if (lfsr & 1) rc[round] ^= uint64_t{1} << ((1u << j) - 1);
            lfsr = static_cast<uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : (lfsr << 1));
        }
    }
    return rc;
}

// Rotation offsets and the lane walk of rho and pi, from (x, y) = (1, 0).
struct RhoPi {
    std::array<unsigned, 24> rot{};
    std::array<unsigned, 24> lane{};
};

constexpr RhoPi makeRhoPi() {
    RhoPi t{};
    unsigned x = 1, y = 0;
    for (unsigned i = 0; i < 24; ++i) {
        t.rot[i] = ((i + 1) * (i + 2) / 2) % 64;
        unsigned nx = y, ny = (2 * x + 3 * y) % 5;
        x = nx;
        y = ny;
        t.lane[i] = x + 5 * y;
    }
    return t;
}

// The same walk as a table by source lane: where each lane goes and by how much it turns.
struct LaneMove {
    std::array<unsigned, 25> dest{};
    std::array<unsigned, 25> rot{};
};

constexpr LaneMove makeLaneMoves() {
    RhoPi t = makeRhoPi();
    LaneMove m{};
    unsigned src = 1;
    for (unsigned i = 0; i < 24; ++i) {
        m.dest[src] = t.lane[i];
        m.rot[src] = t.rot[i];
        src = t.lane[i];
    }
    return m;  // lane 0 stays, unturned
}

constexpr auto kRoundConstants = makeRoundConstants();
constexpr auto kLaneMoves = makeLaneMoves();

}  // namespace

// Written out with constant indices so that the compiler keeps the state in
// registers: the length masks of every body chunk come from here.
void Shake128::permute() {
    uint64_t* a = state_.data();
    for (uint64_t rc : kRoundConstants) {
        uint64_t c[5], d[5], b[25];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) b[kLaneMoves.dest[i]] = rotl(a[i] ^ d[i % 5], kLaneMoves.rot[i]);
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) {
            int y = i - i % 5, x = i % 5;
            a[i] = b[i] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
        }
        a[0] ^= rc;
    }
}

namespace {

void xorByte(std::array<uint64_t, 25>& s, size_t i, uint8_t b) { s[i / 8] ^= uint64_t{b} << (8 * (i % 8)); }

}  // namespace

Shake128::Shake128(ByteView seed) {
    size_t pos = 0;
    for (uint8_t b : seed) {
        xorByte(state_, pos++, b);
        if (pos == kShakeRate) {
            permute();
            pos = 0;
        }
    }
    xorByte(state_, pos, 0x1F);  // SHAKE domain bits and the first padding bit
    xorByte(state_, kShakeRate - 1, 0x80);
    permute();
    offset_ = 0;
}

void Shake128::squeeze(uint8_t* out, size_t n) {
    while (n > 0) {
        if (offset_ == kShakeRate) {
            permute();
            offset_ = 0;
        }
        size_t take = std::min(n, kShakeRate - offset_);
        for (size_t i = 0; i < take; ++i, ++offset_) *out++ = static_cast<uint8_t>(state_[offset_ / 8] >> (8 * (offset_ % 8)));
        n -= take;
    }
}

uint16_t Shake128::next16() {
    if (offset_ + 2 <= kShakeRate) {
        auto byte = [&](size_t i) { return static_cast<unsigned>(state_[i / 8] >> (8 * (i % 8))) & 0xffu; };
        auto v = static_cast<uint16_t>(byte(offset_) << 8 | byte(offset_ + 1));
        offset_ += 2;
        return v;
    }
    uint8_t b[2];
    squeeze(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// ---- AEAD ------------------------------------------------------------------

struct Aead::Ctx {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool encrypt = true;
    std::optional<gcm::WideAes128Gcm> wide;  // set instead of ctx where the processor has it
    ~Ctx() { EVP_CIPHER_CTX_free(ctx); }
};

Aead::Aead(Cipher cipher, ByteView key, bool encrypt) : ctx_(std::make_unique<Ctx>()) {
    if (cipher == Cipher::Aes128Gcm && gcm::wideAvailable()) {
        if (key.size() != 16) fatal("aead key size");
        ctx_->encrypt = encrypt;
        ctx_->wide.emplace(key.data());
        return;
    }
    const EVP_CIPHER* c = cipher == Cipher::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(c))) fatal("aead key size");
    ctx_->encrypt = encrypt;
    ctx_->ctx = EVP_CIPHER_CTX_new();
    if (!ctx_->ctx || EVP_CipherInit_ex(ctx_->ctx, c, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_->ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_CipherInit_ex(ctx_->ctx, nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        fatal("aead init");
}

Aead::~Aead() = default;
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;

void Aead::seal(const uint8_t* nonce, ByteView aad, const uint8_t* in, size_t n, uint8_t* out) {
    if (!ctx_->encrypt) fatal("seal init");
    if (ctx_->wide) return ctx_->wide->seal(nonce, aad.data(), aad.size(), in, n, out);
    EVP_CIPHER_CTX* c = ctx_->ctx;
    int len = 0;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) fatal("seal init");
    if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        fatal("seal aad");
    if (n > 0 && EVP_EncryptUpdate(c, out, &len, in, static_cast<int>(n)) != 1) fatal("seal");
    if (EVP_EncryptFinal_ex(c, out + n, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + n) != 1)
        fatal("seal tag");
}

bool Aead::open(const uint8_t* nonce, ByteView aad, const uint8_t* in, size_t n, uint8_t* out) {
    if (n < kTagSize || ctx_->encrypt) return false;
    if (ctx_->wide) return ctx_->wide->open(nonce, aad.data(), aad.size(), in, n - kTagSize, out);
    EVP_CIPHER_CTX* c = ctx_->ctx;
    size_t body = n - kTagSize;
    int len = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) != 1) return false;
    if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return false;
    auto addr = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
    if (addr(out) < addr(in) && addr(out) + body > addr(in)) {
        // OpenSSL refuses buffers that partly overlap: open where the text
        // lies (the caller's writable buffer, given as out too), then move it.
        uint8_t* at = out + (in - out);
        if (EVP_DecryptUpdate(c, at, &len, in, static_cast<int>(body)) != 1) return false;
        std::memmove(out, at, body);
    } else if (body > 0 && EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(body)) != 1) {
        return false;
    }
    // OpenSSL only reads the tag, the const_cast is its API's shape.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<uint8_t*>(in + body)) != 1) return false;
    uint8_t scratch[16];
    return EVP_DecryptFinal_ex(c, scratch, &len) == 1;
}

void randomBytes(uint8_t* out, size_t n) {
    if (n > 0 && RAND_bytes(out, static_cast<int>(n)) != 1) fatal("random");
}

}  // namespace vmess
