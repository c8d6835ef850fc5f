// Known-answer vectors. The Windows build runs them on CNG, the native build on libgcrypt: both
// must give the same bytes.
#include "host/transport/crypto_primitives.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Hashes each message and compares the hex text of the 32-byte digest with the expected string;
// the cases run from the empty message to a million bytes of 'a', which spans many 64-byte blocks.
TEST(Sha256, MatchesTheStandardVectors) {
    struct Case {
        std::vector<uint8_t> message;
        const char* digest;
    };
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::vector<uint8_t>(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Each digest is written into a fresh zeroed array, so a result left over from the previous
    // case cannot pass.
    for (const Case& c : cases) {
        std::array<uint8_t, kSha256Size> out{};
        ASSERT_TRUE(Sha256(c.message, out));
        // The message size in the failure text tells which case differed, because the messages
        // themselves can be too long to print.
        EXPECT_EQ(ToHex(out), c.digest) << "message of " << c.message.size() << " bytes";
    }
}

// RFC 4231 test cases 1-4, 6 and 7 (case 5 truncates its output), and the empty key that HKDF
// uses when a salt is empty.
TEST(HmacSha256, MatchesRfc4231) {
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    };
    // The last two cases use an empty key, which the libgcrypt build replaces with one zero byte;
    // they pin both builds to the same output for it, with and without data.
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {Hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(131, 0xaa),
         Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         Bytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {{}, Bytes("Hi There"), "e48411262715c8370cd5e7bf8e82bef53bd53712d007f3429351843b77c7bb9b"},
        {{}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        std::array<uint8_t, kSha256Size> out{};
        // ASSERT stops the test at the first failed call, so the comparison never runs on an unset
        // output.
        ASSERT_TRUE(HmacSha256(c.key, c.data, out));
        EXPECT_EQ(ToHex(out), c.mac) << "key of " << c.key.size() << " bytes";
    }
}

// All fields are hex text decoded by Hex; an empty plaintext and ciphertext give a record made
// only of its tag.
struct GcmVector {
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// The AES-256 test cases without associated data from the GCM specification (test cases 13, 14
// and 15), plus one from NIST's CAVP set (gcmEncryptExtIV256, 96-bit nonce, 128-bit text).
const GcmVector kGcmVectors[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22", "0d18e06c7c725ac9e362e1ce",
     "2db5168e932556f8089a0622981d017d", "fa4362189661d163fcd6a56d8bf0405a",
     "d636ac1bbedd5cc3ee727dc2ab4a9489"},
};

// Seals each vector and checks ciphertext plus tag, then opens the sealed bytes and checks that
// the plaintext comes back.
TEST(AesGcm, SealAndOpenMatchTheVectors) {
    for (const GcmVector& v : kGcmVectors) {
        const auto key = Hex(v.key), pt = Hex(v.plaintext);
        const auto nonce_bytes = Hex(v.nonce);
        std::array<uint8_t, kAesGcmNonceSize> nonce;
        // The nonce parameter has a fixed extent of 12, so the decoded vector is copied into an
        // array of that size.
        std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
        // Sized plaintext + 16, the exact output AesGcmSeal requires.
        std::vector<uint8_t> sealed(pt.size() + kAesGcmTagSize);
        ASSERT_TRUE(AesGcmSeal(key, nonce, pt, sealed)) << v.tag;
        // The expected bytes are the ciphertext hex followed by the tag hex, the layout Seal
        // writes.
        EXPECT_EQ(ToHex(sealed), std::string(v.ciphertext) + v.tag);

        // Pre-filled with 0xEE so that a match shows Open really wrote every plaintext byte.
        std::vector<uint8_t> opened(pt.size(), 0xEE);
        ASSERT_TRUE(AesGcmOpen(key, nonce, sealed, opened)) << v.tag;
        EXPECT_EQ(opened, pt);
    }
}

TEST(AesGcm, AnyChangeToCiphertextTagOrKeyFailsAndClearsTheOutput) {
    // Vector 2 has a 64-byte plaintext, so sealed is 80 bytes: 64 of ciphertext and 16 of tag.
    const GcmVector& v = kGcmVectors[2];
    const auto key = Hex(v.key);
    const auto sealed = Hex(std::string(v.ciphertext) + v.tag);
    std::array<uint8_t, kAesGcmNonceSize> nonce;
    const auto nonce_bytes = Hex(v.nonce);
    std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
    std::vector<uint8_t> out(sealed.size() - kAesGcmTagSize);

    // Flips the first and last ciphertext bytes (0 and 63) and the first and last tag bytes (64
    // and 79), covering both parts of the record.
    for (size_t byte : {size_t{0}, size_t{63}, size_t{64}, sealed.size() - 1}) {
        auto bad = sealed;
        bad[byte] ^= 0x01;
        // Refilled each round so the zero check below can only pass on zeros written by this call.
        std::fill(out.begin(), out.end(), 0xEE);
        EXPECT_FALSE(AesGcmOpen(key, nonce, bad, out)) << "byte " << byte;
        // Checks the clearing rule: a failed open leaves the output all zero, not the 0xEE put
        // there before.
        EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "byte " << byte;
    }
    auto other_key = key;
    other_key[31] ^= 0x80;
    // A changed key or nonce must also fail; these two checks test only the result, not the output
    // contents.
    EXPECT_FALSE(AesGcmOpen(other_key, nonce, sealed, out));
    auto other_nonce = nonce;
    other_nonce[11] ^= 0x01;
    EXPECT_FALSE(AesGcmOpen(key, other_nonce, sealed, out));
}

// An empty record has only its tag to check; a cipher asked for the size alone would skip it.
TEST(AesGcm, AnEmptyCiphertextWithAWrongTagFails) {
    const GcmVector& v = kGcmVectors[0];
    const auto key = Hex(v.key);
    // The value-initialized nonce is used for both the passing open and every tampered one, so
    // only the tag differs between them.
    std::array<uint8_t, kAesGcmNonceSize> nonce{};
    auto tag = Hex(v.tag);
    std::vector<uint8_t> none;
    // The untouched tag must open first, so each failure below comes from its flipped bit alone.
    ASSERT_TRUE(AesGcmOpen(key, nonce, tag, none));
    // Steps of 9 give 15 bits, 0, 9, ... 126, one in each of bytes 0-7 and 9-15 and at every
    // position within a byte; for example bit 9 flips byte 1, mask 0x02.
    for (size_t bit = 0; bit < 128; bit += 9) {
        auto bad = tag;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(AesGcmOpen(key, nonce, bad, none)) << "tag bit " << bit;
    }
}

TEST(AesGcm, RefusesBadSizes) {
    const std::array<uint8_t, kAesGcmNonceSize> nonce{};
    const std::vector<uint8_t> key(32), short_key(31), pt(5);
    std::vector<uint8_t> out(pt.size() + kAesGcmTagSize);
    // A 31-byte key is refused on its size alone.
    EXPECT_FALSE(AesGcmSeal(short_key, nonce, pt, out));
    std::vector<uint8_t> wrong_out(pt.size());
    // An output of 5 bytes instead of 5 + 16 = 21 is refused.
    EXPECT_FALSE(AesGcmSeal(key, nonce, pt, wrong_out));

    const std::vector<uint8_t> fifteen(15);
    std::vector<uint8_t> none;
    // Fifteen bytes are one short of a tag, so Open fails before it looks at the output size.
    EXPECT_FALSE(AesGcmOpen(key, nonce, fifteen, none));
    // A real 21-byte record, so the open below fails on the 31-byte key rather than on its input.
    ASSERT_TRUE(AesGcmSeal(key, nonce, pt, out));
    std::vector<uint8_t> opened(pt.size());
    EXPECT_FALSE(AesGcmOpen(short_key, nonce, out, opened));
}

TEST(FillRandom, GivesFreshBytesEachCall) {
    std::array<uint8_t, 32> a{}, b{};
    ASSERT_TRUE(FillRandom(a));
    ASSERT_TRUE(FillRandom(b));
    // Two 32-byte draws matching, or a draw left at its zero initial value, would point to a
    // source that is not drawing; the odds of either by chance are negligible.
    EXPECT_NE(a, b);
    EXPECT_NE(a, (std::array<uint8_t, 32>{}));
    // An empty span draws nothing and still reports success.
    EXPECT_TRUE(FillRandom(std::span<uint8_t>()));
}

} // namespace
} // namespace quillspring
