#pragma once
// AES-128-GCM on 512-bit vectors (VAES, VPCLMULQDQ, AVX-512): thirty-two
// blocks of counter mode per step, their rounds interleaved, and the hash
// sixteen blocks per reduction. OpenSSL 3.0 stops at
// 128-bit AES-NI, which made the cipher most of a VMess download's cost.
// Aead uses it when the processor has it; OpenSSL serves everywhere else.

#include <cstddef>
#include <cstdint>

namespace vmess::gcm {

// True when this processor (and its OS) can run WideAes128Gcm.
bool wideAvailable();

class WideAes128Gcm {
public:
    static constexpr size_t kTagSize = 16;
    static constexpr size_t kNonceSize = 12;

    // Only after wideAvailable() said yes.
    explicit WideAes128Gcm(const uint8_t key[16]);

    // out receives n bytes of cipher text, then the tag; in may equal out.
    void seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLen, const uint8_t* in, size_t n,
              uint8_t* out) const;
    // in holds n bytes of cipher text then the tag; out receives n bytes of
    // plain text (out may equal in, or lie before it: blocks are read before
    // the ones below them are written). False when the tag does not match.
    bool open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLen, const uint8_t* in, size_t n,
              uint8_t* out) const;

private:
    alignas(64) uint8_t roundKeys_[11 * 16];
    // The hash key's powers H^16 .. H^1 (pre-multiplied by x^-1, see the
    // source), then sixteen zero entries that the last partial step reads.
    alignas(64) uint8_t powers_[32 * 16];
};

}  // namespace vmess::gcm
