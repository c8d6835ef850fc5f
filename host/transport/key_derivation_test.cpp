/*
 * Checks HkdfSha256 against the published vectors and at its length limits. It pins both
 * record-key derivations to fixed outputs, so a swapped salt or info label, or a changed input
 * check, makes a test fail.
 */
#include "host/transport/key_derivation.h"

#include <gtest/gtest.h>

#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::Hex;
using testing::ToHex;

// RFC 5869 appendix A, test cases 1 to 3 (case 3 has an empty salt and an empty info).
TEST(HkdfSha256, MatchesRfc5869) {
    struct Case {
        std::vector<uint8_t> ikm, salt, info;
        size_t length;
        const char* okm;
    };
    // Inputs of the second case: 80 bytes each, counting up from 0x00, 0x60 and 0xb0.
    std::vector<uint8_t> ikm2, salt2, info2;
    for (int i = 0x00; i < 0x50; ++i) ikm2.push_back(static_cast<uint8_t>(i));
    for (int i = 0x60; i < 0xb0; ++i) salt2.push_back(static_cast<uint8_t>(i));
    for (int i = 0xb0; i < 0x100; ++i) info2.push_back(static_cast<uint8_t>(i));
    // The second case asks for 82 bytes, three blocks, so it covers feeding each block into the
    // next; the third case covers empty salt and info.
    const Case cases[] = {
        {std::vector<uint8_t>(22, 0x0b), Hex("000102030405060708090a0b0c"),
         Hex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {ikm2, salt2, info2, 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
         "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::vector<uint8_t>(22, 0x0b),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToHex(HkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
}

TEST(HkdfSha256, LengthsAtAndOverTheLimit) {
    const auto key = Hex("0b0b0b0b");
    // 8160 bytes is the most that 255 blocks of 32 can give; one byte more, or zero, gives empty.
    EXPECT_EQ(HkdfSha256(key, {}, {}, 255 * 32).size(), 255u * 32);
    EXPECT_TRUE(HkdfSha256(key, {}, {}, 255 * 32 + 1).empty());
    EXPECT_TRUE(HkdfSha256(key, {}, {}, 0).empty());
}

// Golden values from an independent HKDF over the product's labels: they pin which label is the
// salt and which the info of each key.
TEST(WifiKeys, DerivationsMatchTheGoldenValues) {
    // Key material: psk is 00..1f and root is 40..5f, 32 bytes each.
    std::vector<uint8_t> psk, root;
    for (int i = 0; i < 32; ++i) psk.push_back(static_cast<uint8_t>(i));
    for (int i = 0x40; i < 0x60; ++i) root.push_back(static_cast<uint8_t>(i));

    const WifiSessionKeys from_psk = DeriveWifiKeysFromPsk(psk);
    EXPECT_EQ(ToHex(from_psk.c2h),
              "7e79dd59d9deca3006b8aba33a34075cbf9d135acd1102281ec8b4451ae8ebfe");
    EXPECT_EQ(ToHex(from_psk.h2c),
              "f35ac2f285a426bcc41490ca138b8d92bebdd9a946d26e2812807e7d269b0718");
    EXPECT_TRUE(from_psk.Encrypted());

    const WifiSessionKeys from_root = DeriveWifiKeysFromPairing(root);
    EXPECT_EQ(ToHex(from_root.c2h),
              "c3528e4b85765cfdf45bef342a53933d1a2f35d48daf38178e6616694ae695cf");
    EXPECT_EQ(ToHex(from_root.h2c),
              "99e2a5f55e6b6acb0c644f7c1b5269e8d357c6ab0b42e7015071e4ee45d8456f");
}

TEST(WifiKeys, EmptyOrShortInputGivesTheEmptyPair) {
    const WifiSessionKeys clear = DeriveWifiKeysFromPsk({});
    EXPECT_TRUE(clear.c2h.empty());
    EXPECT_TRUE(clear.h2c.empty());
    EXPECT_FALSE(clear.Encrypted());

    // 31 bytes, one short of a whole root key: no keys, even though the input is not empty.
    const std::vector<uint8_t> short_root(31, 7);
    EXPECT_FALSE(DeriveWifiKeysFromPairing(short_root).Encrypted());
    EXPECT_FALSE(DeriveWifiKeysFromPairing({}).Encrypted());
}

} // namespace
} // namespace quillspring
