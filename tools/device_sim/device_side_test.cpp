// The OpenSSL device side on its own: known values, computed apart from both implementations.
#include "tools/device_sim/device_side.h"

#include <gtest/gtest.h>

#include "host/transport/testing/hex.h"

namespace quillspring::device_side {
namespace {

using quillspring::testing::Hex;
using quillspring::testing::ToHex;

// The salt is handed to Hkdf as a string_view over raw bytes, which Hkdf passes on unchanged. 42
// bytes checks output longer than one SHA-256 block.
TEST(DeviceSide, HkdfMatchesRfc5869) {
    const Bytes ikm(22, 0x0b);
    const auto salt = Hex("000102030405060708090a0b0c");
    EXPECT_EQ(
        ToHex(Hkdf(ikm, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()),
                   Hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
        "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(DeviceSide, FingerprintAndCode) {
    EXPECT_EQ(Fingerprint(Key32{}), "Zmh6rfhivXc");
    // An all-0xff key checks that the fingerprint follows the digest, not the raw key bytes.
    Key32 ones;
    ones.fill(0xff);
    EXPECT_EQ(Fingerprint(ones), "r5YTdg9yY18");
    // 128-byte transcripts, the length AcceptHostKeyx builds. The leading zeros check the
    // six-digit padding.
    EXPECT_EQ(PairingCode(Bytes(128, 157)), "004307");
    EXPECT_EQ(PairingCode(Bytes(128, 6)), "068799");
}

TEST(DeviceSide, LabelsStayWithin64BytesAndWholeCharacters) {
    DeviceLabel label;
    label.silent = true;
    label.device_id = std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    label.kind = 4;
    // With every marker present, the prefix is 20 bytes: 01, then 02 and sixteen nibble bytes,
    // then 03 and 14. Only 44 of the 64 name bytes fit.
    label.name = std::string(64, 'n');
    Bytes built = BuildLabel(label);
    EXPECT_EQ(built.size(), 64u);
    EXPECT_EQ(ToHex(Bytes(built.begin(), built.begin() + 20)),
              "0102101112131415161718191a1b1c1d1e1f0314");

    // Byte 44 of the name continues a two-byte character: the cut moves back before it.
    label.name = std::string(43, 'n') + "\xC3\xA9" + std::string(19, 'n');
    built = BuildLabel(label);
    EXPECT_EQ(built.size(), 20u + 43u);

    label = DeviceLabel{};
    // No markers are written here. The control byte is dropped, the trailing space goes with it,
    // and the leading spaces are trimmed.
    label.name = "  Pixel\x01 ";
    EXPECT_EQ(BuildLabel(label), Bytes({'P', 'i', 'x', 'e', 'l'}));
}

// The same golden records as the host's record-layer test: key 00..1f, counters 0 and 1.
TEST(DeviceSide, RecordsMatchTheGoldenBytes) {
    // The key bytes count up from 0 to 31.
    Bytes key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(i));
    RecordWriter writer(key);
    const Bytes first = writer.Seal({'Q', 'u', 'i', 'l', 'l', 'S', 'p', 'r', 'i', 'n', 'g'});
    const Bytes second = writer.Seal({});
    // The headers are 1b (11 bytes plus the 16-byte tag) and 10 (tag only), each followed by three
    // zero length bytes.
    EXPECT_EQ(ToHex(first), "1b0000005fc9dcb2d97ff3cf61c6cee58b4cfce0ae7d3bf4e5990f92fb552b");
    EXPECT_EQ(ToHex(second), "10000000367ef8288831557408e102950a16e26a");

    RecordReader reader(key);
    Bytes plain;
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    // Both records arrive in one Feed, so the reader must loop and advance its counter twice.
    ASSERT_TRUE(reader.Feed(stream, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "QuillSpring");
    EXPECT_EQ(reader.counter(), 2u);
}

} // namespace
} // namespace quillspring::device_side
