/*
 * Pins the byte layout of the AudioFrame message, the float and bit-rate conversions, the
 * float-mix test and each conversion rule of ConvertToS16Stereo, using hand-built packets. Each
 * table case feeds one function and compares the whole result. Two helpers build the packets from
 * plain values, so every expected sample can be worked out by hand.
 */
#include "host/audio/audio_frame.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace quillspring {
namespace {

TEST(AudioFrame, MessageBytes) {
    const uint8_t unit[] = {0xDE, 0xAD};
    // The header is the type byte followed by a little-endian u32 payload length, so the 16-byte
    // fixed part starts at offset 5.
    const std::vector<uint8_t> expected{
        2,                                              // type AudioFrame
        18,   0,    0,    0,                            // payload length 16 + 2
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // timestamp
        0,                                              // reserved
        1,                                              // flag
        2,                                              // codec kind AAC
        0,                                              // reserved
        0x80, 0xBB, 0x00, 0x00,                         // 48000 Hz
        0xDE, 0xAD,                                     // the access unit
    };
    EXPECT_EQ(MakeAudioFrameMessage(0x0102030405060708, 2, 48000, unit, true), expected);
    // With no access unit the payload is only the 16 fixed bytes. Offset 5 + 9 is the flag, after
    // the 8-byte timestamp and the reserved byte.
    const std::vector<uint8_t> empty = MakeAudioFrameMessage(1, 2, 44100, {}, false);
    ASSERT_EQ(empty.size(), 5u + 16u);
    EXPECT_EQ(empty[1], 16);
    EXPECT_EQ(empty[5 + 9], 0); // flag clear
}

TEST(AudioFrame, FloatToS16) {
    // The conversion truncates rather than rounds: 0.5 * 32767 = 16383.5 gives 16383. The limits
    // are symmetric, so -1.0 and below give -32767, never -32768.
    const std::pair<float, int16_t> cases[] = {
        {1.5f, 32767},
        {-1.5f, -32767},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(FloatToS16(in), out) << in;
}

TEST(AudioFrame, SnapBytesPerSecond) {
    // The input is in bits a second and is divided by 8 before snapping. 128000 gives 16000
    // exactly, 150000 gives 18750 and so 20000, and 200000 gives 25000 and so the top value,
    // 24000.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {112000, 12000}, // 14000: a tie goes to the smaller
        {128000, 16000}, {200000, 24000}, {0, 12000}, {1000000, 24000}, {150000, 20000},
    };
    for (const auto& [rate, snapped] : cases)
        EXPECT_EQ(SnapAacBytesPerSecond(rate), snapped) << rate;
}

TEST(AudioFrame, FloatMixClassification) {
    EXPECT_TRUE(IsFloatMix(3, 0, 0));
    EXPECT_TRUE(IsFloatMix(0xFFFE, 22, 3));
    EXPECT_FALSE(IsFloatMix(0xFFFE, 21, 3)); // extension too short to hold the sub-format
    EXPECT_FALSE(IsFloatMix(0xFFFE, 22, 1)); // PCM
    EXPECT_FALSE(IsFloatMix(1, 22, 3));
}

// Copies each float's in-memory bytes, four per value, back to back.
std::vector<uint8_t> Floats(std::initializer_list<float> values) {
    std::vector<uint8_t> bytes(values.size() * 4);
    size_t i = 0;
    for (float v : values) std::memcpy(bytes.data() + 4 * i++, &v, 4);
    return bytes;
}

// Packs each value little-endian into `width` bytes, so width 3 makes the 24-bit samples and width
// 2 keeps the low half.
std::vector<uint8_t> Le(std::initializer_list<uint32_t> values, size_t width) {
    std::vector<uint8_t> bytes;
    for (uint32_t v : values) {
        for (size_t b = 0; b < width; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    return bytes;
}

struct ConvertCase {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t frames;
    MixFormat mix;
    bool silent;
    std::vector<int16_t> stereo;
};

TEST(AudioFrame, ConvertToS16Stereo) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // MixFormat fields run rate, channels, bits, blockAlign, isFloat. A 32-bit integer sample
    // keeps its top 16 bits, so 0x12345678 gives 0x1234. The last two cases need a blockAlign of
    // 4, and 2 frames × 4 bytes = 8 bytes, more than the packet holds.
    const ConvertCase cases[] = {
        {"float stereo",
         Floats({1.5f, -1.5f, 0.5f, nan}),
         2,
         {48000, 2, 32, 8, true},
         false,
         {32767, -32767, 16383, 0}},
        {"float stereo, silent flag",
         Floats({1.5f, -1.5f}),
         1,
         {48000, 2, 32, 8, true},
         true,
         {0, 0}},
        {"mono duplicates",
         Floats({0.5f, -0.5f}),
         2,
         {48000, 1, 32, 4, true},
         false,
         {16383, 16383, -16383, -16383}},
        {"six channels: the first two",
         Floats({0.5f, -0.5f, 1, 1, 1, 1}),
         1,
         {48000, 6, 32, 24, true},
         false,
         {16383, -16383}},
        {"16-bit copied",
         Le({0x1234, 0x8000}, 2),
         1,
         {44100, 2, 16, 4, false},
         false,
         {0x1234, -32768}},
        {"32-bit integer shifted",
         Le({0x12345678, 0x80000000}, 4),
         1,
         {44100, 2, 32, 8, false},
         false,
         {0x1234, -32768}},
        {"24-bit gives silence",
         Le({0x123456, 0x123456}, 3),
         1,
         {48000, 2, 24, 6, false},
         false,
         {0, 0}},
        {"channels 0 taken as 2", Le({1, 2}, 2), 1, {48000, 0, 16, 4, false}, false, {1, 2}},
        {"stride too small for two channels",
         Le({1, 2}, 2),
         1,
         {48000, 2, 16, 2, false},
         false,
         {0, 0}},
        {"packet shorter than its frames",
         Le({1, 2}, 2),
         2,
         {48000, 2, 16, 4, false},
         false,
         {0, 0, 0, 0}},
    };
    for (const ConvertCase& c : cases) {
        std::vector<int16_t> out{7, 7, 7}; // leftovers are replaced
        ConvertToS16Stereo(c.packet, c.frames, c.mix, c.silent, out);
        EXPECT_EQ(out, c.stereo) << c.name;
    }
}

} // namespace
} // namespace quillspring
