// Primitives, names and addresses. Expected values come from the written
// definitions, computed separately with Python's hashlib/hmac.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmess/crypto.h"
#include "vmess/gcm_wide.h"
#include "vmess/vmess.h"

namespace {

// Writes each byte as two lower-case digits, high nibble first, so 0xb5 gives "b5". The expected
// strings in these tests use the same form, and a failed comparison prints something a person can
// compare.
std::string hex(vmess::ByteView b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

// Counts up from the start value and wraps past 255: seq(200, 40) ends at 239, while seq(7, 400)
// reaches 0 again at index 249. Neighbouring bytes differ, so a shifted or swapped byte shows up
// in the result.
std::vector<uint8_t> seq(uint8_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(from + i);
    return v;
}

// The command key and the digests derived from it in the tests below are tied to this ID. Changing
// it means computing those expected strings again.
const vmess::Uuid kUser = *vmess::Uuid::parse("b831381d-6324-4d53-ad4f-8cda48b30811");

TEST(VmessCrypto, CmdKeyIsMd5OfIdAndSalt) {
    EXPECT_EQ(hex(vmess::cmdKey(kUser)), "b50d916ac0cec067981af8e5f38a758f");
}

// The path grows from no elements to three, so both the base hash and each added level of nesting
// are pinned. Elements are order-sensitive: each one keys a further HMAC around the previous ones.
TEST(VmessCrypto, KdfNestsOneHmacPerPathElement) {
    auto ck = vmess::cmdKey(kUser);
    auto a = seq(0, 16), b = seq(100, 8);
    std::string longElement(100, 'x');  // longer than a block: the key is hashed first
    EXPECT_EQ(hex(vmess::kdf(vmess::bytesOf("Demo Key for KDF Value Test"), {})),
              "5451591560e05bd6f1e3c32b90469d9c924859a1909594c88ce9f67a6cb47f14");
    EXPECT_EQ(hex(vmess::kdf(ck, {vmess::bytesOf("AES Auth ID Encryption")})),
              "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
    EXPECT_EQ(hex(vmess::kdf(ck, {vmess::bytesOf("VMess Header AEAD Key_Length"), a, b})),
              "92a3fcfc922ede05fa61e093cdccfac3d7a8c838a957ca2ccbf45b364ee3628a");
    // The long element comes first and a short one follows, so the hashed key has to work as an
    // inner level and not just as the outermost one.
    EXPECT_EQ(hex(vmess::kdf(vmess::bytesOf("k"),
                             {vmess::bytesOf(longElement), vmess::bytesOf("Demo Path for KDF Value Test")})),
              "c1dae45c15d22ed151b58b1097bc40748295a5508f453988e8357a18292a2766");
    // kdf16 is the plain truncation of kdf: these 32 digits are the first half of the 64 expected
    // above for the same key and path.
    EXPECT_EQ(hex(vmess::kdf16(ck, {vmess::bytesOf("AES Auth ID Encryption")})), "1415ba74ca8b3d041a8f583fb4116315");
}

TEST(VmessCrypto, ChecksumsAndResponseKeys) {
    // "123456789" is the customary check input for CRCs, and 0xcbf43926 is the known answer for
    // CRC-32. A different polynomial, initial value or final inversion gives another number.
    EXPECT_EQ(vmess::crc32(vmess::bytesOf("123456789")), 0xcbf43926u);
    EXPECT_EQ(vmess::fnv1a32(vmess::bytesOf("123456789")), 0xbb86b11cu);
    vmess::Key16 k;
    for (size_t i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
    // The response key is the first 16 bytes of SHA-256 over the request key, here the bytes 00 to
    // 0f.
    EXPECT_EQ(hex(vmess::responseKeyFor(k)), "be45cb2605bf36bebde684841a28f0fd");
}

// The sponge squeezed in uneven pieces must match OpenSSL's one-shot output,
// across many rate-sized blocks.
TEST(VmessCrypto, ShakeStreamMatchesOneShotXof) {
    // SHAKE128 absorbs 168 bytes per block. A seed of 167 leaves one byte for the padding, 168
    // pushes the padding into a block of its own, 169 spills one byte over, and 400 spans more
    // than two blocks.
    for (size_t seedSize : {0u, 3u, 16u, 167u, 168u, 169u, 400u}) {
        auto seed = seq(7, seedSize);
        const size_t total = 5000;
        std::vector<uint8_t> want(total);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
        ASSERT_EQ(EVP_DigestUpdate(ctx, seed.data(), seed.size()), 1);
        // The final call fixes the output length and ends the context, so the whole reference
        // stream is taken at once.
        ASSERT_EQ(EVP_DigestFinalXOF(ctx, want.data(), want.size()), 1);
        EVP_MD_CTX_free(ctx);

        vmess::Shake128 shake(seed);
        std::vector<uint8_t> got(total);
        size_t at = 0, piece = 1;
        while (at < total) {
            size_t k = std::min(piece, total - at);
            shake.squeeze(got.data() + at, k);
            at += k;
            // Piece sizes run 1, 38, 75, 112, 149, 186, 223, 60 and so on. They don't line up with
            // the 168-byte blocks, so squeezes start and stop at many offsets within a block and
            // some cross a boundary.
            piece = piece % 200 + 37;
        }
        EXPECT_EQ(got, want) << "seed size " << seedSize;
    }
    vmess::Shake128 abc(vmess::bytesOf("abc"));
    // next16 takes two bytes of the stream, high byte first: the output for "abc" begins 58 81 09
    // 2d. The second call has to carry on where the first stopped.
    EXPECT_EQ(abc.next16(), 0x5881);
    EXPECT_EQ(abc.next16(), 0x092d);
}

TEST(VmessCrypto, AeadRejectsAnyChangedByte) {
    for (auto cipher : {vmess::Cipher::Aes128Gcm, vmess::Cipher::Chacha20Poly1305}) {
        // AES-128 takes a 16-byte key and ChaCha20 a 32-byte one.
        auto key = seq(1, cipher == vmess::Cipher::Aes128Gcm ? 16 : 32);
        auto nonce = seq(50, 12);
        auto aad = seq(90, 5);
        auto msg = seq(200, 40);
        // The last argument sets the direction, so sealing and opening need separate objects even
        // under the same key.
        vmess::Aead sealer(cipher, key, true), opener(cipher, key, false);
        std::vector<uint8_t> sealed(msg.size() + 16), back(msg.size());
        sealer.seal(nonce.data(), aad, msg.data(), msg.size(), sealed.data());
        ASSERT_TRUE(opener.open(nonce.data(), aad, sealed.data(), sealed.size(), back.data()));
        EXPECT_EQ(back, msg);
        // With a 40-byte message these are offsets 0, 39 and 55: the first and last ciphertext
        // bytes and the last byte of the tag.
        for (size_t i : {size_t{0}, msg.size() - 1, sealed.size() - 1}) {
            auto bad = sealed;
            bad[i] ^= 1;
            EXPECT_FALSE(opener.open(nonce.data(), aad, bad.data(), bad.size(), back.data())) << i;
        }
        // Same length as the real associated data but shifted by one, so only its content can
        // cause the refusal.
        auto otherAad = seq(91, 5);
        EXPECT_FALSE(opener.open(nonce.data(), otherAad, sealed.data(), sealed.size(), back.data()));
        // The key schedule survives a failed open.
        EXPECT_TRUE(opener.open(nonce.data(), aad, sealed.data(), sealed.size(), back.data()));
    }
}

// The wide AES-GCM must give OpenSSL's bytes for every length around its
// 16-byte blocks and 256- and 512-byte steps, with and without associated data.
TEST(VmessCrypto, WideGcmMatchesOpenSsl) {
    if (!vmess::gcm::wideAvailable()) GTEST_SKIP() << "no VAES/AVX-512 here";
    // Reference result in the layout the wide code uses: ciphertext, then the 16-byte tag. A fresh
    // context per call keeps one case from affecting the next.
    auto openssl = [](const std::vector<uint8_t>& key, const uint8_t* nonce, const std::vector<uint8_t>& aad,
                      const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out(in.size() + 16);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int len = 0;
        EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce), 1);
        // A null output pointer tells OpenSSL that the input is associated data. It must go in
        // before the message.
        if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
        if (!in.empty()) EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(in.size()));
        // GCM writes no bytes here, but the tag can only be read after this call has completed it.
        EVP_EncryptFinal_ex(c, out.data() + in.size(), &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + in.size());
        EVP_CIPHER_CTX_free(c);
        return out;
    };
    // Goes up by four per case, giving key, associated data, message and nonce different starting
    // values. Over the 100 cases it wraps past 255, which is harmless for test data.
    uint8_t salt = 0;
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 240, 255, 256, 257, 511, 512, 513, 767, 768, 1000, 16304, 16384}) {
        for (size_t aadLen : {0, 1, 16, 33, 300}) {
            auto key = seq(salt++, 16), aad = seq(salt++, aadLen), msg = seq(salt++, n);
            auto nonce = seq(salt++, 12);
            auto want = openssl(key, nonce.data(), aad, msg);
            vmess::gcm::WideAes128Gcm gcm(key.data());
            std::vector<uint8_t> got(n + 16);
            gcm.seal(nonce.data(), aad.data(), aad.size(), msg.data(), n, got.data());
            ASSERT_EQ(hex(got), hex(want)) << "n=" << n << " aad=" << aadLen;
            // In place, both ways.
            auto buf = msg;
            // Room for the tag, which seal writes directly behind the n bytes it encrypts in
            // place.
            buf.resize(n + 16);
            gcm.seal(nonce.data(), aad.data(), aad.size(), buf.data(), n, buf.data());
            ASSERT_EQ(buf, want);
            // The length passed is that of the ciphertext alone, although the buffer also holds
            // the tag. Aead::open above is given the full sealed size instead.
            ASSERT_TRUE(gcm.open(nonce.data(), aad.data(), aad.size(), buf.data(), n, buf.data()));
            buf.resize(n);
            ASSERT_EQ(buf, msg) << "n=" << n << " aad=" << aadLen;
        }
    }
    // The 32-bit block counter wraps inside one message without touching the nonce.
    auto key = seq(7, 16), msg = seq(3, 1024);
    const std::vector<uint8_t> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff};
    std::vector<uint8_t> got(msg.size() + 16);
    // No associated data is passed as a null pointer with length 0. The 1024 bytes make two full
    // 512-byte steps.
    vmess::gcm::WideAes128Gcm(key.data()).seal(nonce.data(), nullptr, 0, msg.data(), msg.size(), got.data());
    EXPECT_EQ(hex(got), hex(openssl(key, nonce.data(), {}, msg)));
}

TEST(VmessNames, UuidForms) {
    const std::string canonical = "b831381d-6324-4d53-ad4f-8cda48b30811";
    // Upper case, braces, the URN prefix and missing hyphens are accepted on input but not kept:
    // toString gives the same lower-case hyphenated text for all of them.
    for (const char* text : {"b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D-6324-4D53-AD4F-8CDA48B30811",
                             "{b831381d-6324-4d53-ad4f-8cda48b30811}", "urn:uuid:b831381d-6324-4d53-ad4f-8cda48b30811",
                             "b831381d63244d53ad4f8cda48b30811"}) {
        auto u = vmess::Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->toString(), canonical) << text;
    }
    // Among the refusals are one digit too few, one too many, a plus sign in a hyphen's place, a
    // letter outside the hex range, a misplaced hyphen and a brace that is not closed.
    for (const char* text : {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-6324-4d53-ad4f-8cda48b308111",
                             "b831381d-6324-4d53-ad4f+8cda48b30811", "g831381d-6324-4d53-ad4f-8cda48b30811",
                             "b831381d6-324-4d53-ad4f-8cda48b30811", "{b831381d-6324-4d53-ad4f-8cda48b30811"})
        EXPECT_FALSE(vmess::Uuid::parse(text)) << text;
}

TEST(VmessNames, SecurityNames) {
    EXPECT_EQ(vmess::parseSecurity("aes-128-gcm"), vmess::Security::Aes128Gcm);
    // "auto" is resolved during parsing, so callers get a concrete cipher and need no separate
    // case for it.
    EXPECT_EQ(vmess::parseSecurity("auto"), vmess::Security::Aes128Gcm);
    EXPECT_EQ(vmess::parseSecurity(""), vmess::Security::Aes128Gcm);
    EXPECT_EQ(vmess::parseSecurity("chacha20-poly1305"), vmess::Security::Chacha20Poly1305);
    // An unsupported name gives an empty result and does not fall back to a default cipher.
    EXPECT_FALSE(vmess::parseSecurity("none"));
    EXPECT_FALSE(vmess::parseSecurity("aes-128-cfb"));
}

TEST(VmessNames, AddressFromHost) {
    auto v4 = vmess::Address::fromHost("192.0.2.7", 443);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->type, vmess::Address::Type::IPv4);
    EXPECT_EQ(hex(vmess::ByteView(v4->ip.data(), 4)), "c0000207");
    EXPECT_EQ(v4->port, 443);

    // The brackets used around IPv6 hosts in URLs are stripped, and "::" is expanded to the full
    // 16 bytes.
    auto v6 = vmess::Address::fromHost("[2001:db8::1]", 80);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->type, vmess::Address::Type::IPv6);
    EXPECT_EQ(hex(v6->ip), "20010db8000000000000000000000001");

    auto name = vmess::Address::fromHost("example.com", 8080);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->type, vmess::Address::Type::Domain);
    EXPECT_EQ(name->domain, "example.com");

    EXPECT_FALSE(vmess::Address::fromHost("", 1));
    // 255 is the largest length a single byte can hold, so 255 characters pass and 256 are
    // refused.
    EXPECT_TRUE(vmess::Address::domainName(std::string(255, 'a'), 1));
    EXPECT_FALSE(vmess::Address::domainName(std::string(256, 'a'), 1));
}

}  // namespace
