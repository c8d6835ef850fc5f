/*
 * Tests the input decoders against hand-laid payloads. One pen sample is checked field by field
 * and then through the encoder back to the same bytes. Input's exact-length rule is checked on
 * empty, short, long and miscounted payloads. The tests also cover InputCaps' 8-byte minimum,
 * KeyCombo's action range and key count, and round trips through the encoders.
 */
#include "common/input_messages.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    // Each int keeps only its low byte, so payloads can be written as plain integer lists.
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// sampleCount 1, then one sample with one pen record: 26 bytes.
std::vector<uint8_t> OnePenSample() {
    return Bytes({
        0x01, 0x00,             // sampleCount 1, reserved
        0x10, 0x27, 0x00, 0x00, // time 10000
        0x01, 0x00, 0x00, 0x00, // pointerCount 1, 3 reserved
        0x05,                   // id
        0x00,                   // tool: pen
        0x03,                   // flags: in range, down
        0x00,                   // reserved
        0xFF, 0x7F,             // x 32767
        0x00, 0x40,             // y 16384
        0xFF, 0x03,             // pressure 1023
        0xD8, 0xDC,             // tiltX -9000
        0x28, 0x23,             // tiltY 9000
        0x9F, 0x8C,             // twist 35999
    });
}

TEST(InputMessages, DecodesOnePenSampleFieldByField) {
    InputBatch batch;
    ASSERT_TRUE(DecodeInputBatch(OnePenSample(), batch));
    ASSERT_EQ(batch.samples.size(), 1u);
    EXPECT_EQ(batch.samples[0].time, 10000u);
    ASSERT_EQ(batch.samples[0].pointers.size(), 1u);
    const PointerRecord& p = batch.samples[0].pointers[0];
    EXPECT_EQ(p, (PointerRecord{5, kPointerToolPen, 0x03, 32767, 16384, 1023, -9000, 9000, 35999}));
    // Re-encoding the decoded batch must give the same 26 bytes, reserved zeros included.
    EXPECT_EQ(EncodeInputBatch(batch), OnePenSample());
}

TEST(InputMessages, InputMustAccountForItsPayloadExactly) {
    auto longer = OnePenSample();
    longer.push_back(0);
    auto shorter = OnePenSample();
    shorter.pop_back();
    // sampleCount 1 with a sample that claims 2 pointers but carries 1.
    auto tooManyPointers = OnePenSample();
    // Byte 6 is the first sample's pointer count. At 2 the sample needs 32 pointer bytes, but only
    // 16 follow.
    tooManyPointers[6] = 2;
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool accepted;
        size_t samples;
    };
    // In "2 bytes, no samples" the reserved byte 0x55 is not checked. "sample header cut" claims
    // one sample but carries only 5 of its 8 header bytes. "sample without pointers" is the 2-byte
    // header plus an 8-byte sample header with a count of 0, 10 bytes in all.
    const Case cases[] = {
        {"empty", {}, false, 0},
        {"1 byte", Bytes({0}), false, 0},
        {"2 bytes, no samples", Bytes({0, 0x55}), true, 0},
        {"no samples and a spare byte", Bytes({0, 0, 0}), false, 0},
        {"26 bytes, one sample", OnePenSample(), true, 1},
        {"27 bytes", longer, false, 0},
        {"25 bytes", shorter, false, 0},
        {"more pointers than bytes", tooManyPointers, false, 0},
        {"sample header cut", Bytes({1, 0, 0, 0, 0, 0, 0}), false, 0},
        {"sample without pointers", Bytes({1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), true, 1},
    };
    for (const Case& c : cases) {
        InputBatch batch;
        EXPECT_EQ(DecodeInputBatch(c.payload, batch), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(batch.samples.size(), c.samples) << c.name;
        }
    }
}

TEST(InputMessages, InputCapsNeedsEightBytes) {
    InputCaps caps;
    // At 7 bytes every field would fit, but the 8-byte minimum still refuses it.
    EXPECT_FALSE(DecodeInputCaps(Bytes({7, 0, 0, 0, 0xFF, 0x03, 2}), caps));
    ASSERT_TRUE(DecodeInputCaps(Bytes({7, 0, 0, 0, 0xFF, 0x03, 2, 0}), caps));
    EXPECT_EQ(caps, (InputCaps{7, 1023, 2}));
    // The trailing 9s are ignored, unlike the extra byte that Input rejects.
    ASSERT_TRUE(DecodeInputCaps(Bytes({1, 0, 0, 0, 0, 0, 10, 0, 9, 9, 9, 9}), caps));
    EXPECT_EQ(caps, (InputCaps{1, 0, 10}));
    EXPECT_EQ(DefaultInputCaps(), (InputCaps{7, 0xFFFF, 1}));
    ASSERT_TRUE(DecodeInputCaps(EncodeInputCaps({5, 2047, 4}), caps));
    EXPECT_EQ(caps, (InputCaps{5, 2047, 4}));
}

TEST(InputMessages, KeyCombo) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool accepted;
        KeyCombo combo;
    };
    // "n past the end" claims 2 keys but carries 1. "bytes behind the keys" shows that KeyCombo,
    // unlike Input, accepts trailing bytes.
    const Case cases[] = {
        {"3 bytes", Bytes({3, 0, 0}), false, {}},
        {"ctrl+shift+c",
         Bytes({0x03, 0x00, 0, 1, 0x43}),
         true,
         {kKeyModifierCtrl | kKeyModifierShift, kKeyActionPressAndRelease, {0x43}}},
        {"action 3", Bytes({0, 0, 3, 0}), false, {}},
        {"n past the end", Bytes({0, 0, 1, 2, 0x41}), false, {}},
        {"no keys", Bytes({0x08, 0x00, 2, 0}), true, {kKeyModifierWin, kKeyActionReleaseOnly, {}}},
        {"bytes behind the keys",
         Bytes({0, 0, 1, 1, 0x41, 0x42}),
         true,
         {0, kKeyActionPressOnly, {0x41}}},
    };
    for (const Case& c : cases) {
        // The combo starts non-empty, so each accepted case also shows that the decoder resets
        // every field rather than keeping old keys.
        KeyCombo combo{0x10, 1, {1, 2}};
        EXPECT_EQ(DecodeKeyCombo(c.payload, combo), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(combo, c.combo) << c.name;
        }
    }
    KeyCombo decoded;
    const KeyCombo combo{kKeyModifierAlt, kKeyActionPressOnly, {0x09, 0x1B}};
    // The round trip covers several keys, a modifier and the press-only action together.
    ASSERT_TRUE(DecodeKeyCombo(EncodeKeyCombo(combo), decoded));
    EXPECT_EQ(decoded, combo);
}

} // namespace
} // namespace quillspring
