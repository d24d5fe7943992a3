#pragma once
// Constants and small helpers shared by the client and server halves.

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "vmess/vmess.h"

namespace vmess::detail {

inline constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

inline constexpr std::string_view kAuthIdKey = "AES Auth ID Encryption";
inline constexpr std::string_view kHeaderLengthKey = "VMess Header AEAD Key_Length";
inline constexpr std::string_view kHeaderLengthNonce = "VMess Header AEAD Nonce_Length";
inline constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
inline constexpr std::string_view kHeaderNonce = "VMess Header AEAD Nonce";
inline constexpr std::string_view kResponseLengthKey = "AEAD Resp Header Len Key";
inline constexpr std::string_view kResponseLengthIv = "AEAD Resp Header Len IV";
inline constexpr std::string_view kResponseKey = "AEAD Resp Header Key";
inline constexpr std::string_view kResponseIv = "AEAD Resp Header IV";

inline constexpr size_t kAuthIdSize = 16;
inline constexpr size_t kConnectionNonceSize = 8;
inline constexpr size_t kSealedLengthSize = 2 + Aead::kTagSize;
inline constexpr uint8_t kVersion = 1;

using Nonce = std::array<uint8_t, Aead::kNonceSize>;

inline Nonce nonce12(const Digest32& d) {
    Nonce n;
    std::memcpy(n.data(), d.data(), n.size());
    return n;
}

inline void putBe16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void append(std::vector<uint8_t>& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Hands out `need` contiguous bytes: straight from the input when nothing is
// buffered and enough arrived, else from `pending` once it has filled up.
// nullptr: everything was buffered and more is needed. The caller clears
// `pending` after using the bytes.
inline const uint8_t* take(std::vector<uint8_t>& pending, const uint8_t*& in, size_t& n, size_t need) {
    if (pending.empty() && n >= need) {
        const uint8_t* p = in;
        in += need;
        n -= need;
        return p;
    }
    size_t k = std::min(need - pending.size(), n);
    pending.insert(pending.end(), in, in + k);
    in += k;
    n -= k;
    return pending.size() == need ? pending.data() : nullptr;
}

}  // namespace vmess::detail
