#include "vmess/gcm_wide.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TUNVORA_GCM_WIDE 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vmess::gcm {

#if TUNVORA_GCM_WIDE

// The hash works on blocks byte-reversed into 128-bit integers, so that the
// field's x^0 is the top bit. A carry-less product of two such values lands
// one bit short of where the reduction below expects it; the key and its
// powers are stored multiplied by x^-1 to make up for it, so that
// mul(a, key') = a * key with no shift per block.
#define WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx2,vaes,vpclmulqdq,aes,pclmul,sse4.1,ssse3")))

namespace {

WIDE inline __m512i reverseMask() {
    return _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// Keeps the nonce's bytes and turns the little-endian counter in the top
// dword into the big-endian one the block needs.
WIDE inline __m512i counterMask() {
    return _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 14, 13, 12));
}

WIDE inline __m512i xor3(__m512i a, __m512i b, __m512i c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// Folds a 256-bit product, given as its low, middle (64 bits up) and high
// parts, into the 128-bit result, in every lane at once.
WIDE inline __m512i reduce(__m512i lo, __m512i mi, __m512i hi) {
    const __m512i poly = _mm512_set1_epi64(static_cast<long long>(0xC200000000000000ULL));
    mi = xor3(mi, _mm512_clmulepi64_epi128(lo, poly, 0x00), _mm512_shuffle_epi32(lo, _MM_PERM_BADC));
    return xor3(hi, _mm512_clmulepi64_epi128(mi, poly, 0x00), _mm512_shuffle_epi32(mi, _MM_PERM_BADC));
}

WIDE inline __m128i foldLanes(__m512i z) {
    __m256i a = _mm256_xor_si256(_mm512_castsi512_si256(z), _mm512_extracti64x4_epi64(z, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
}

// One field product of two 128-bit values (b pre-multiplied by x^-1).
WIDE __m128i mul1(__m128i a, __m128i b) {
    __m512i za = _mm512_zextsi128_si512(a), zb = _mm512_zextsi128_si512(b);
    __m512i lo = _mm512_clmulepi64_epi128(za, zb, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(za, zb, 0x11);
    __m512i mi = _mm512_xor_si512(_mm512_clmulepi64_epi128(za, zb, 0x01), _mm512_clmulepi64_epi128(za, zb, 0x10));
    return _mm512_castsi512_si128(reduce(lo, mi, hi));
}

// Absorbs k (1..16) byte-reversed blocks held in g[0..3], lanes past k zero:
// X' = (X ^ b0) * H^k ^ b1 * H^(k-1) ^ ... ^ b(k-1) * H, one reduction for all.
WIDE inline __m128i absorb(__m128i x, const __m512i g[4], size_t k, const uint8_t* powers) {
    const uint8_t* t = powers + (16 - k) * 16;
    __m512i d = _mm512_xor_si512(g[0], _mm512_zextsi128_si512(x));
    __m512i key = _mm512_loadu_si512(t);
    __m512i lo = _mm512_clmulepi64_epi128(d, key, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(d, key, 0x11);
    __m512i mi = _mm512_xor_si512(_mm512_clmulepi64_epi128(d, key, 0x01), _mm512_clmulepi64_epi128(d, key, 0x10));
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
        if (static_cast<size_t>(j) * 4 >= k) break;
        d = g[j];
        key = _mm512_loadu_si512(t + 64 * j);
        lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(d, key, 0x00));
        hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(d, key, 0x11));
        mi = xor3(mi, _mm512_clmulepi64_epi128(d, key, 0x01), _mm512_clmulepi64_epi128(d, key, 0x10));
    }
    return foldLanes(reduce(lo, mi, hi));
}

WIDE inline __mmask64 byteMask(size_t m) { return m >= 64 ? ~0ULL : ((1ULL << m) - 1); }

struct Keys {
    __m512i rk[11];
};

// N groups of four blocks round by round, so that their rounds overlap in
// the pipeline instead of waiting on each other.
template <int N>
WIDE inline void encryptN(__m512i (&b)[N], const Keys& k) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) b[j] = _mm512_xor_si512(b[j], k.rk[0]);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 16
        for (int j = 0; j < N; ++j) b[j] = _mm512_aesenc_epi128(b[j], k.rk[r]);
    }
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) b[j] = _mm512_aesenclast_epi128(b[j], k.rk[10]);
}

WIDE inline __m128i encrypt1(__m128i b, const uint8_t* rk) {
    b = _mm_xor_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(rk)));
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 16 * r)));
    return _mm_aesenclast_si128(b, _mm_load_si128(reinterpret_cast<const __m128i*>(rk + 160)));
}

template <int Rcon>
WIDE inline __m128i expandStep(__m128i key) {
    __m128i gen = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, gen);
}

WIDE __m128i absorbBytes(__m128i x, const uint8_t* p, size_t n, const uint8_t* powers) {
    const __m512i rev = reverseMask();
    while (n > 0) {
        size_t take = std::min<size_t>(n, 256);
        __m512i g[4];
        for (size_t j = 0; j < 4; ++j) {
            size_t off = 64 * j;
            g[j] = take > off ? _mm512_shuffle_epi8(_mm512_maskz_loadu_epi8(byteMask(take - off), p + off), rev)
                              : _mm512_setzero_si512();
        }
        x = absorb(x, g, (take + 15) / 16, powers);
        p += take;
        n -= take;
    }
    return x;
}

// Counter blocks for the next N groups of four.
template <int N>
WIDE inline void nextCounters(__m512i (&ks)[N], __m512i& ctr, __m512i order, __m512i step) {
#pragma GCC unroll 16
    for (int j = 0; j < N; ++j) {
        ks[j] = _mm512_shuffle_epi8(ctr, order);
        ctr = _mm512_add_epi32(ctr, step);
    }
}

// 256 bytes through their key stream; what is hashed is the cipher text
// (the output when sealing, the input when opening). Each 64 bytes are
// read before they are written, so out may equal in or lie below it.
template <bool Seal>
WIDE inline __m128i crypt256(const uint8_t* in, uint8_t* out, const __m512i* ks, __m128i x, __m512i rev,
                             const uint8_t* powers) {
    __m512i g[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        __m512i d = _mm512_loadu_si512(in + 64 * j);
        __m512i o = _mm512_xor_si512(d, ks[j]);
        _mm512_storeu_si512(out + 64 * j, o);
        g[j] = _mm512_shuffle_epi8(Seal ? o : d, rev);
    }
    return absorb(x, g, 16, powers);
}

// Counter mode from block 2 on and the hash of the cipher text: what is
// absorbed is the output when sealing and the input when opening. Returns
// the tag (not yet compared).
template <bool Seal>
WIDE __m128i run(const uint8_t* roundKeys, const uint8_t* powers, const uint8_t nonce[12], const uint8_t* aad,
                 size_t aadLen, const uint8_t* in, size_t n, uint8_t* out) {
    Keys keys;
    for (int r = 0; r < 11; ++r)
        keys.rk[r] = _mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(roundKeys + 16 * r)));
    const __m512i rev = reverseMask();
    const __m512i order = counterMask();
    const __m512i step = _mm512_set_epi32(4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0);

    alignas(16) uint8_t j0[16];
    std::memcpy(j0, nonce, 12);
    uint32_t two = 2;
    std::memcpy(j0 + 12, &two, 4);  // little-endian here; `order` makes it big-endian
    __m512i ctr = _mm512_add_epi32(_mm512_broadcast_i32x4(_mm_load_si128(reinterpret_cast<const __m128i*>(j0))),
                                   _mm512_set_epi32(3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));

    // The tag's key stream block first: its rounds overlap the work below.
    uint32_t one = 1;
    std::memcpy(j0 + 12, &one, 4);
    const __m128i tagMask = encrypt1(
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(j0)), _mm512_castsi512_si128(order)),
        roundKeys);

    __m128i x = absorbBytes(_mm_setzero_si128(), aad, aadLen, powers);
    const size_t total = n;

    // Eight groups of counter blocks a step, then four, then the rest.
    for (; n >= 512; n -= 512, in += 512, out += 512) {
        __m512i ks[8];
        nextCounters(ks, ctr, order, step);
        encryptN(ks, keys);
        x = crypt256<Seal>(in, out, ks, x, rev, powers);
        x = crypt256<Seal>(in + 256, out + 256, ks + 4, x, rev, powers);
    }
    if (n >= 256) {
        __m512i ks[4];
        nextCounters(ks, ctr, order, step);
        encryptN(ks, keys);
        x = crypt256<Seal>(in, out, ks, x, rev, powers);
        n -= 256;
        in += 256;
        out += 256;
    }
    if (n > 0) {
        __m512i ks[4], g[4];
        nextCounters(ks, ctr, order, step);
        encryptN(ks, keys);
#pragma GCC unroll 4
        for (size_t j = 0; j < 4; ++j) {
            size_t off = 64 * j;
            __mmask64 m = n > off ? byteMask(n - off) : 0;
            __m512i d = _mm512_maskz_loadu_epi8(m, in + off);
            __m512i o = _mm512_xor_si512(d, ks[j]);
            _mm512_mask_storeu_epi8(out + off, m, o);
            g[j] = _mm512_shuffle_epi8(Seal ? _mm512_maskz_mov_epi8(m, o) : d, rev);
        }
        x = absorb(x, g, (n + 15) / 16, powers);
    }

    // The lengths block, byte-reversed: bits of AAD high, bits of text low.
    __m128i lengths = _mm_set_epi64x(static_cast<long long>(aadLen * 8), static_cast<long long>(total * 8));
    x = mul1(_mm_xor_si128(x, lengths), _mm_load_si128(reinterpret_cast<const __m128i*>(powers + 15 * 16)));

    return _mm_xor_si128(tagMask, _mm_shuffle_epi8(x, _mm512_castsi512_si128(rev)));
}

WIDE void setup(const uint8_t key[16], uint8_t* roundKeys, uint8_t* powers) {
    __m128i k[11];
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    k[1] = expandStep<0x01>(k[0]);
    k[2] = expandStep<0x02>(k[1]);
    k[3] = expandStep<0x04>(k[2]);
    k[4] = expandStep<0x08>(k[3]);
    k[5] = expandStep<0x10>(k[4]);
    k[6] = expandStep<0x20>(k[5]);
    k[7] = expandStep<0x40>(k[6]);
    k[8] = expandStep<0x80>(k[7]);
    k[9] = expandStep<0x1b>(k[8]);
    k[10] = expandStep<0x36>(k[9]);
    for (int r = 0; r < 11; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(roundKeys + 16 * r), k[r]);

    // H = E(0), byte-reversed, times x^-1: shift left one bit, and a bit
    // carried out of the top comes back as x^-1 = x^127 + x^6 + x + 1.
    __m128i h = _mm_shuffle_epi8(encrypt1(_mm_setzero_si128(), roundKeys),
                                 _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    uint64_t lo = static_cast<uint64_t>(_mm_cvtsi128_si64(h));
    uint64_t hi = static_cast<uint64_t>(_mm_extract_epi64(h, 1));
    bool carry = (hi >> 63) != 0;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    if (carry) {
        hi ^= 0xC200000000000000ULL;
        lo ^= 1;
    }
    __m128i p = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
    const __m128i h1 = p;
    std::memset(powers, 0, 32 * 16);
    for (int i = 15; i >= 0; --i) {  // powers[15] = H, powers[14] = H^2, ...
        _mm_store_si128(reinterpret_cast<__m128i*>(powers + 16 * i), p);
        p = mul1(p, h1);
    }
}

}  // namespace

bool wideAvailable() {
    // From CPUID directly: not every compiler's __builtin_cpu_supports knows VAES.
    static const bool yes = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool aes = c & (1u << 25), pclmul = c & (1u << 1), osxsave = c & (1u << 27);
        if (!aes || !pclmul || !osxsave) return false;
        // The OS must save the vector and mask registers: SSE, AVX, opmask, upper ZMM.
        unsigned lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        if ((lo & 0xe6) != 0xe6) return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        const bool avx512 = (b & (1u << 16)) && (b & (1u << 30)) && (b & (1u << 31));  // F, BW, VL
        return avx512 && (c & (1u << 9)) && (c & (1u << 10));                           // VAES, VPCLMULQDQ
    }();
    return yes;
}

WideAes128Gcm::WideAes128Gcm(const uint8_t key[16]) { setup(key, roundKeys_, powers_); }

void WideAes128Gcm::seal(const uint8_t nonce[12], const uint8_t* aad, size_t aadLen, const uint8_t* in, size_t n,
                         uint8_t* out) const {
    __m128i tag = run<true>(roundKeys_, powers_, nonce, aad, aadLen, in, n, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), tag);
}

bool WideAes128Gcm::open(const uint8_t nonce[12], const uint8_t* aad, size_t aadLen, const uint8_t* in, size_t n,
                         uint8_t* out) const {
    // The tag is read before the text is written: in may equal out.
    alignas(16) uint8_t expected[16];
    std::memcpy(expected, in + n, 16);
    alignas(16) uint8_t tag[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(tag), run<false>(roundKeys_, powers_, nonce, aad, aadLen, in, n, out));
    return CRYPTO_memcmp(tag, expected, 16) == 0;
}

#else  // no wide vectors on this target

bool wideAvailable() { return false; }
WideAes128Gcm::WideAes128Gcm(const uint8_t*) {}
void WideAes128Gcm::seal(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*) const {}
bool WideAes128Gcm::open(const uint8_t*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*) const {
    return false;
}

#endif

}  // namespace vmess::gcm
