/*
 * Tests for ByteReader and ByteWriter. One test decodes every field type from a hand-built byte
 * table. Another checks that each read kind fails on every buffer that is too short. Further tests
 * cover counts near SIZE_MAX, zero-length reads on an empty buffer, and a round trip from writer
 * to reader that uses a patched length. The byte tables spell out the expected byte order, so a
 * change to any encoding shows up here.
 */
#include "common/byte_io.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace quillspring {
namespace {

// The reads follow table order: 1+2+4+8+2+4+8 = 29 bytes. The final AtEnd check shows that exactly
// those bytes were consumed.
TEST(ByteReader, ReadsLittleEndianFieldsAndTheBigEndianCounter) {
    const uint8_t bytes[] = {
        0x7f,                                           // u8
        0x34, 0x12,                                     // u16 0x1234
        0x78, 0x56, 0x34, 0x12,                         // u32 0x12345678
        0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, // u64 0x0123456789abcdef
        0xfe, 0xff,                                     // i16 -2
        0x00, 0x00, 0x80, 0xbf,                         // f32 -1.0
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // u64 big-endian 0x0102030405060708
    };
    ByteReader r(bytes);
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0, be = 0;
    int16_t i16 = 0;
    float f = 0;
    ASSERT_TRUE(r.ReadU8(u8));
    ASSERT_TRUE(r.ReadU16Le(u16));
    ASSERT_TRUE(r.ReadU32Le(u32));
    ASSERT_TRUE(r.ReadU64Le(u64));
    ASSERT_TRUE(r.ReadI16Le(i16));
    ASSERT_TRUE(r.ReadF32Le(f));
    ASSERT_TRUE(r.ReadU64Be(be));
    EXPECT_EQ(u8, 0x7f);
    EXPECT_EQ(u16, 0x1234);
    EXPECT_EQ(u32, 0x12345678u);
    EXPECT_EQ(u64, 0x0123456789abcdefull);
    EXPECT_EQ(i16, -2);
    EXPECT_EQ(f, -1.0f);
    EXPECT_EQ(be, 0x0102030405060708ull);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_FALSE(r.Failed());
}

// Each kind of read, tried on every buffer shorter than it needs: it must fail, leave its output
// alone and poison the reader.
TEST(ByteReader, EveryReadPastTheEndFailsAndSticks) {
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* name;
        size_t need;
        bool (*read)(ByteReader&);
    };
    // Each lambda returns true if the read succeeded or changed its output, so the loop's
    // EXPECT_FALSE catches either mistake.
    const Case cases[] = {
        {"u8", 1,
         [](ByteReader& r) {
             uint8_t v = 0xAA;
             return r.ReadU8(v) || v != 0xAA;
         }},
        {"u16", 2,
         [](ByteReader& r) {
             uint16_t v = 0xAA;
             return r.ReadU16Le(v) || v != 0xAA;
         }},
        {"u32", 4,
         [](ByteReader& r) {
             uint32_t v = 0xAA;
             return r.ReadU32Le(v) || v != 0xAA;
         }},
        {"u64", 8,
         [](ByteReader& r) {
             uint64_t v = 0xAA;
             return r.ReadU64Le(v) || v != 0xAA;
         }},
        {"i32", 4,
         [](ByteReader& r) {
             int32_t v = 7;
             return r.ReadI32Le(v) || v != 7;
         }},
        {"i64", 8,
         [](ByteReader& r) {
             int64_t v = 7;
             return r.ReadI64Le(v) || v != 7;
         }},
        {"f32", 4,
         [](ByteReader& r) {
             float v = 7;
             return r.ReadF32Le(v) || v != 7;
         }},
        {"u64be", 8,
         [](ByteReader& r) {
             uint64_t v = 0xAA;
             return r.ReadU64Be(v) || v != 0xAA;
         }},
        {"bytes", 5,
         [](ByteReader& r) {
             uint8_t out[5] = {9, 9, 9, 9, 9};
             // Take fails before any copy is made, so checking out[0] is enough to show that
             // nothing was written.
             return r.ReadBytes(out) || out[0] != 9;
         }},
        {"span", 6,
         [](ByteReader& r) {
             std::span<const uint8_t> s;
             // ReadSpan assigns s only after Take succeeds, so s stays empty on failure.
             return r.ReadSpan(6, s) || !s.empty();
         }},
        {"skip", 3, [](ByteReader& r) { return r.Skip(3); }},
    };
    for (const Case& c : cases) {
        // len runs from 0 to need-1, so every buffer that is too short is tried. For example, u16
        // is tried with 0 and with 1 byte.
        for (size_t len = 0; len < c.need; ++len) {
            ByteReader r(std::span<const uint8_t>(bytes, len));
            EXPECT_FALSE(c.read(r)) << c.name << " on " << len << " bytes";
            EXPECT_TRUE(r.Failed()) << c.name;
            // Remaining reports 0 once the reader has failed, even though offset_ has not moved.
            EXPECT_EQ(r.Remaining(), 0u) << c.name;
            uint8_t later = 0;
            EXPECT_FALSE(r.ReadU8(later)) << c.name << ": a failed reader must stay failed";
        }
    }
}

TEST(ByteReader, HugeCountsDoNotWrapAround) {
    const uint8_t bytes[4] = {};
    ByteReader r(bytes);
    ASSERT_TRUE(r.Skip(2));
    // Two of four bytes are left. Adding SIZE_MAX to offset 2 would wrap to 1 and pass a naive
    // check, so this must fail.
    EXPECT_FALSE(r.Skip(std::numeric_limits<size_t>::max()));
    std::span<const uint8_t> s;
    ByteReader r2(bytes);
    ASSERT_TRUE(r2.Skip(1));
    // The same wrap case for ReadSpan: offset 1 + SIZE_MAX would wrap to 0.
    EXPECT_FALSE(r2.ReadSpan(std::numeric_limits<size_t>::max() - 0, s));
}

// Take(0) on an empty span succeeds because 0 > 0 - 0 is false. The empty span's data pointer may
// be null, and ReadBytes and ReadSpan must handle that.
TEST(ByteReader, ZeroLengthReadsSucceedAtTheEnd) {
    ByteReader r(std::span<const uint8_t>{});
    std::span<const uint8_t> s;
    EXPECT_TRUE(r.ReadSpan(0, s));
    EXPECT_TRUE(r.ReadBytes({}));
    EXPECT_TRUE(r.Skip(0));
    EXPECT_FALSE(r.Failed());
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
    std::vector<uint8_t> buf;
    ByteWriter w(buf);
    w.WriteU8(0x01);
    // This length is written as a placeholder and patched at offset 1 once the total size is
    // known.
    w.WriteU32Le(0); // placeholder length
    w.WriteU16Le(0xBEEF);
    w.WriteI32Le(-5);
    w.WriteI64Le(std::numeric_limits<int64_t>::min());
    w.WriteF32Le(0.5f);
    w.WriteU64Be(0x1122334455667788ull);
    w.WriteZeros(3);
    const uint8_t tail[] = {0xAB, 0xCD};
    w.WriteBytes(tail);
    // The buffer is 1+4+2+4+8+4+8+3+2 = 36 bytes. Leaving out the 5-byte type and length header
    // gives 31 = 0x1f.
    ASSERT_TRUE(w.PatchU32Le(1, static_cast<uint32_t>(buf.size() - 5)));
    // Offset 33 leaves only 3 bytes, which is too few for a u32, so the patch is refused and the
    // buffer is unchanged.
    EXPECT_FALSE(w.PatchU32Le(buf.size() - 3, 1));

    const std::vector<uint8_t> expected = {
        0x01, 0x1f, 0x00, 0x00, 0x00,                   // type, patched length 31
        0xef, 0xbe,                                     // u16
        0xfb, 0xff, 0xff, 0xff,                         // i32 -5
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, // i64 min
        0x00, 0x00, 0x00, 0x3f,                         // f32 0.5
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, // big-endian counter
        0x00, 0x00, 0x00, 0xab, 0xcd,
    };
    EXPECT_EQ(buf, expected);

    ByteReader r(buf);
    uint8_t type = 0;
    uint32_t len = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    int64_t i64 = 0;
    ASSERT_TRUE(r.ReadU8(type) && r.ReadU32Le(len) && r.ReadU16Le(u16) && r.ReadI32Le(i32) &&
                r.ReadI64Le(i64));
    EXPECT_EQ(len, 31u);
    EXPECT_EQ(i32, -5);
    EXPECT_EQ(i64, std::numeric_limits<int64_t>::min());
    // After the 19 bytes read, the f32, counter, zeros and tail remain: 4+8+3+2 = 17.
    EXPECT_EQ(r.Remaining(), 4u + 8u + 3u + 2u);
}

} // namespace
} // namespace quillspring
