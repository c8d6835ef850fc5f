/*
 * Tests the libgcrypt-backed X25519 and Ed25519 wrappers against fixed vectors. It also checks
 * that low-order peer points give the all-zero secret and that key-pair derivation consumes the
 * seed. Verification must reject flipped bits in the signature or message and a different key, and
 * crypto_wipe must zero a buffer. Hex and ToHex convert between the vectors' text form and bytes.
 */
#include "common/curve25519.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quillspring {
namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Two hex digits make one byte. The i + 1 bound drops an odd final digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string ToHex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high nibble comes first, in lowercase, so the results compare directly with the
        // lowercase vector strings.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// RFC 7748 section 5.2: scalar times u-coordinate.
TEST(X25519, ScalarMultiplicationVectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        auto k = Hex(c.scalar), u = Hex(c.u);
        uint8_t out[32];
        // Each 64-digit string gives the 32 bytes that the fixed-size parameters read.
        crypto_x25519(out, k.data(), u.data());
        EXPECT_EQ(ToHex(out, 32), c.out);
    }
}

// RFC 7748 section 6.1: both sides of one exchange.
TEST(X25519, AliceAndBobAgree) {
    auto a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto b = Hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t pa[32], pb[32], ka[32], kb[32];
    crypto_x25519_public_key(pa, a.data());
    crypto_x25519_public_key(pb, b.data());
    EXPECT_EQ(ToHex(pa, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ToHex(pb, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own secret with the other side's public key; the two results must be
    // equal.
    crypto_x25519(ka, a.data(), pb);
    crypto_x25519(kb, b.data(), pa);
    EXPECT_EQ(ToHex(ka, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(ToHex(kb, 32), ToHex(ka, 32));
}

// A peer that sends a point of small order forces a known secret; the result must be all zeros
// so that callers can see it and refuse.
TEST(X25519, LowOrderPointsGiveTheAllZeroSecret) {
    auto a = Hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* p : low_order) {
        auto u = Hex(p);
        uint8_t out[32];
        // out is filled with 0x55 first, so the zeros must come from crypto_x25519's memset on
        // failure and not from what the buffer held before.
        std::fill(std::begin(out), std::end(out), 0x55);
        crypto_x25519(out, a.data(), u.data());
        // Sixty-four '0' characters are the hex of 32 zero bytes.
        EXPECT_EQ(ToHex(out, 32), std::string(64, '0')) << p;
    }
}

struct Ed25519Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Vector kEd25519Vectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, KeyPairFromSeedAndSignatureMatchTheVectors) {
    for (const Ed25519Vector& v : kEd25519Vectors) {
        auto seed = Hex(v.seed);
        auto msg = Hex(v.message);
        uint8_t secret[64], pub[32], sig[64];
        // key_pair wipes seed, so the next check expects zeros, and the vector's seed is compared
        // with the first half of secret instead.
        crypto_ed25519_key_pair(secret, pub, seed.data());
        EXPECT_EQ(ToHex(pub, 32), v.public_key);
        EXPECT_EQ(seed, std::vector<uint8_t>(32, 0)) << "the seed is consumed";
        EXPECT_EQ(ToHex(secret, 32), v.seed);
        EXPECT_EQ(ToHex(secret + 32, 32), v.public_key);
        crypto_ed25519_sign(sig, secret, msg.data(), msg.size());
        EXPECT_EQ(ToHex(sig, 64), v.signature);
        // Verifying the signature just produced links sign and check on the same key and message.
        EXPECT_EQ(crypto_ed25519_check(sig, pub, msg.data(), msg.size()), 0);
    }
}

TEST(Ed25519, AnyFlippedBitIsRefused) {
    const Ed25519Vector& v = kEd25519Vectors[2];
    auto pub = Hex(v.public_key);
    auto msg = Hex(v.message);
    auto sig = Hex(v.signature);
    // A step of 7 is shorter than a byte, so bits 0, 7, 14, ... 511 touch all 64 bytes while
    // testing fewer than a fifth of the bits.
    for (size_t bit = 0; bit < 64 * 8; bit += 7) {
        auto bad = sig;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(crypto_ed25519_check(bad.data(), pub.data(), msg.data(), msg.size()), -1)
            << "signature bit " << bit;
    }
    // Every bit of the two-byte message is flipped in turn: 16 cases.
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
        auto bad = msg;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_EQ(crypto_ed25519_check(sig.data(), pub.data(), bad.data(), bad.size()), -1)
            << "message bit " << bit;
    }
    // A valid signature checked under a different public key must also be refused.
    auto other = Hex(kEd25519Vectors[1].public_key);
    EXPECT_EQ(crypto_ed25519_check(sig.data(), other.data(), msg.data(), msg.size()), -1);
}

TEST(CryptoWipe, ClearsTheBuffer) {
    std::array<uint8_t, 40> secret;
    secret.fill(0xA5);
    // The buffer was filled with 0xA5 first, so a wipe that did nothing would fail the loop below.
    crypto_wipe(secret.data(), secret.size());
    for (uint8_t b : secret) EXPECT_EQ(b, 0);
}

} // namespace
} // namespace quillspring
