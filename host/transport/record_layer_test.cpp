/*
 * Checks the record format, the sealer and the opener. It covers nonce layout, golden records from
 * an independent AES-GCM, the 16 MiB limit, every split of a stream and out-of-range lengths. It
 * also checks that a bad record, the other direction's key or a skipped counter never opens.
 * SealAll seals a list with one sealer, so counters run 0, 1, 2 across the stream.
 */
#include "host/transport/record_layer.h"

#include <gtest/gtest.h>

#include "common/byte_io.h"
#include "host/transport/testing/hex.h"

namespace quillspring {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// 32 consecutive bytes starting at first, so different first values give different keys.
std::vector<uint8_t> Key(uint8_t first) {
    std::vector<uint8_t> key;
    for (int i = 0; i < 32; ++i) key.push_back(static_cast<uint8_t>(first + i));
    return key;
}

std::vector<uint8_t> SealAll(const std::vector<uint8_t>& key,
                             const std::vector<std::vector<uint8_t>>& plaintexts) {
    RecordSealer sealer(key);
    std::vector<uint8_t> out;
    for (const auto& p : plaintexts) EXPECT_TRUE(sealer.Seal(p, out));
    return out;
}

TEST(RecordNonce, HoldsTheCounterBigEndianBehindFourZeros) {
    EXPECT_EQ(ToHex(MakeRecordNonce(0)), "000000000000000000000000");
    EXPECT_EQ(ToHex(MakeRecordNonce(1)), "000000000000000000000001");
    EXPECT_EQ(ToHex(MakeRecordNonce(0x0102030405060708)), "000000000102030405060708");
    EXPECT_EQ(ToHex(MakeRecordNonce(~uint64_t{0})), "00000000ffffffffffffffff");
}

// Records sealed by an independent AES-GCM with key 00..1f: length, ciphertext, tag.
TEST(RecordSealer, WritesTheGoldenRecords) {
    RecordSealer sealer(Key(0));
    std::vector<uint8_t> out = {0xAA}; // records are appended to what out holds
    ASSERT_TRUE(sealer.Seal(Bytes("QuillSpring"), out));
    ASSERT_TRUE(sealer.Seal({}, out));
    // 0x1b = 27 is the 11 plaintext bytes plus the tag; 0x10 is a tag alone, for the empty
    // plaintext.
    EXPECT_EQ(ToHex(out), "aa"
                          "1b000000"
                          "5fc9dcb2d97ff3cf61c6ce"
                          "e58b4cfce0ae7d3bf4e5990f92fb552b"
                          "10000000"
                          "367ef8288831557408e102950a16e26a");
    EXPECT_EQ(sealer.counter(), 2u);
}

TEST(RecordSealer, SealsUpTo16MiBAndRefusesOneByteMore) {
    RecordSealer sealer(Key(0));
    std::vector<uint8_t> out = {1, 2, 3};
    std::vector<uint8_t> big(kMaxRecordPlaintext + 1, 0x5A);
    // One byte over fails and leaves out and the counter untouched.
    EXPECT_FALSE(sealer.Seal(big, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sealer.counter(), 0u);

    big.pop_back();
    ASSERT_TRUE(sealer.Seal(big, out));
    EXPECT_EQ(out.size(), 3 + 4 + kMaxRecordPlaintext + 16);
    // 0x1000010 is 16 MiB plus the 16-byte tag, the largest accepted length.
    EXPECT_EQ(LoadU32Le(out.data() + 3), 0x1000010u);
    EXPECT_EQ(sealer.counter(), 1u);

    RecordOpener opener(Key(0));
    std::vector<uint8_t> opened;
    // subspan(3) skips the bytes out held before the record.
    ASSERT_TRUE(opener.Feed(std::span(out).subspan(3), opened));
    EXPECT_EQ(opened, big);
}

TEST(RecordSealer, FailsWithoutAWholeKeyAndWritesNothing) {
    // 16 bytes instead of 32: the cipher call fails, and Seal undoes its resize.
    RecordSealer sealer(std::vector<uint8_t>(16, 1));
    std::vector<uint8_t> out;
    EXPECT_FALSE(sealer.Seal(Bytes("x"), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(sealer.counter(), 0u);
}

TEST(RecordOpener, OpensTheGoldenRecordsInOneFeed) {
    const auto stream = Hex("1b000000 5fc9dcb2d97ff3cf61c6ce e58b4cfce0ae7d3bf4e5990f92fb552b"
                            "10000000 367ef8288831557408e102950a16e26a");
    RecordOpener opener(Key(0));
    std::vector<uint8_t> out;
    ASSERT_TRUE(opener.Feed(stream, out));
    EXPECT_EQ(out, Bytes("QuillSpring"));
    EXPECT_EQ(opener.counter(), 2u);
    EXPECT_EQ(opener.pending(), 0u);
}

// Every way of cutting the stream in two, inside a length field too, opens the same records.
TEST(RecordOpener, OpensRecordsSplitAtEveryOffset) {
    const auto stream = SealAll(Key(3), {Bytes("first"), {}, Bytes("third record")});
    // cut runs from 0, an empty first feed, to the full size, an empty second feed.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        RecordOpener opener(Key(3));
        std::vector<uint8_t> out;
        ASSERT_TRUE(opener.Feed(std::span(stream).first(cut), out)) << cut;
        ASSERT_TRUE(opener.Feed(std::span(stream).subspan(cut), out)) << cut;
        EXPECT_EQ(out, Bytes("firstthird record")) << cut;
        EXPECT_EQ(opener.counter(), 3u);
        EXPECT_EQ(opener.pending(), 0u);
    }
}

TEST(RecordOpener, OpensRecordsFedOneByteAtATime) {
    const auto stream = SealAll(Key(3), {Bytes("ab"), Bytes("cd")});
    RecordOpener opener(Key(3));
    std::vector<uint8_t> out;
    std::vector<size_t> sizes_seen;
    // The first record is 4 + 2 + 16 = 22 bytes, so index 20 is its next-to-last byte and index 21
    // its last.
    for (uint8_t b : stream) {
        ASSERT_TRUE(opener.Feed(std::span(&b, 1), out));
        sizes_seen.push_back(out.size());
    }
    EXPECT_EQ(out, Bytes("abcd"));
    // Plaintext appears exactly when the last byte of each record arrives.
    EXPECT_EQ(sizes_seen[4 + 2 + 16 - 2], 0u);
    EXPECT_EQ(sizes_seen[4 + 2 + 16 - 1], 2u);
    EXPECT_EQ(sizes_seen.back(), 4u);
}

TEST(RecordOpener, LengthFieldsOutOfRangeFailBeforeTheirBody) {
    struct Case {
        uint32_t length;
        bool ok;
    };
    // Header alone: 16 and 0x1000010 are the bounds, so they pass and wait for a body; values just
    // outside them fail at once.
    const Case cases[] = {{0, false},        {15, false},        {16, true},
                          {0x1000010, true}, {0x1000011, false}, {0xFFFFFFFF, false}};
    for (const Case& c : cases) {
        RecordOpener opener(Key(0));
        uint8_t header[4];
        StoreU32Le(header, c.length);
        std::vector<uint8_t> out;
        EXPECT_EQ(opener.Feed(header, out), c.ok) << c.length;
        EXPECT_TRUE(out.empty());
    }
}

TEST(RecordOpener, EmptyRecordOpensAndAdvancesTheCounter) {
    const auto stream = SealAll(Key(0), {{}, Bytes("x")});
    RecordOpener opener(Key(0));
    std::vector<uint8_t> out;
    // first(20) is exactly the empty record: 4 header bytes and the 16-byte tag.
    ASSERT_TRUE(opener.Feed(std::span(stream).first(20), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(opener.counter(), 1u);
    ASSERT_TRUE(opener.Feed(std::span(stream).subspan(20), out));
    EXPECT_EQ(out, Bytes("x"));
}

// A bad record fails the call; the records before it in the same input are kept, the ones behind
// it are not opened, and the opener stays failed.
TEST(RecordOpener, ABadTagStopsTheStreamForGood) {
    auto stream = SealAll(Key(0), {Bytes("one"), Bytes("two"), Bytes("three")});
    // Each record is 4 + 3 + 16 = 23 bytes, so 46 is the end of the second.
    const size_t second_tag_end = (4 + 3 + 16) * 2;
    stream[second_tag_end - 1] ^= 0x01;
    RecordOpener opener(Key(0));
    std::vector<uint8_t> out;
    EXPECT_FALSE(opener.Feed(stream, out));
    EXPECT_EQ(out, Bytes("one"));
    // Counter 1: only the first record opened.
    EXPECT_EQ(opener.counter(), 1u);

    const auto fresh = SealAll(Key(0), {Bytes("one")});
    // Even a good record sealed at counter 0 is refused now.
    EXPECT_FALSE(opener.Feed(fresh, out));
}

TEST(RecordOpener, RecordsOnlyOpenWithTheirOwnDirectionAndCounter) {
    const auto c2h = Key(0x10), h2c = Key(0x50);
    const auto from_device = SealAll(c2h, {Bytes("input")});

    RecordOpener swapped(h2c);
    std::vector<uint8_t> out;
    // Opened with the h2c key, a c2h record fails the tag check.
    EXPECT_FALSE(swapped.Feed(from_device, out));

    // The second record of a stream does not open as the first: the counter is in the nonce.
    const auto two = SealAll(c2h, {Bytes("a"), Bytes("b")});
    RecordOpener ahead(c2h);
    // 21 = 4 + 1 + 16 skips the first record. The second, sealed at counter 1, does not open at
    // counter 0.
    EXPECT_FALSE(ahead.Feed(std::span(two).subspan(4 + 1 + 16), out));
    EXPECT_TRUE(out.empty());
}

} // namespace
} // namespace quillspring
