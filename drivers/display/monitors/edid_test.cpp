/*
 * Checks BuildEdid, ParseEdid and ComputeEdidSerial against fixed byte layouts, a table of worked
 * modes, round trips over the driver's mode tables and random modes, malformed and random input,
 * and the FNV-1a serial. Build and PixelClock are helpers shared by the tests. The random tests
 * use fixed seeds and name the failing mode in each message.
 */
#include "drivers/display/monitors/edid.h"

#include <gtest/gtest.h>
#include <numeric>
#include <random>
#include <set>

#include "drivers/display/monitors/monitor_modes.h"

namespace quillspring {
namespace {

// Tests that do not check the serial get this fixed one.
Edid Build(uint32_t w, uint32_t h, uint32_t r, uint32_t serial = 0x12345678) {
    Edid edid;
    BuildEdid(edid, serial, w, h, r);
    return edid;
}

// Reads the 16-bit clock stored little-endian at the start of the detailed timing (offset 54);
// 13853 is stored as 0x1D, 0x36.
uint16_t PixelClock(const Edid& e) {
    return static_cast<uint16_t>(e[54] | e[55] << 8);
}

TEST(BuildEdid, WritesTheFixedBlocksByteForByte) {
    const Edid e = Build(1920, 1080, 60, 0xA1B2C3D4);
    const uint8_t expectedHead[38] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, // header
        0x5A, 0x2B,                                     // "VQK"
        0x01, 0x00,                                     // product 1
        0xD4, 0xC3, 0xB2, 0xA1,                         // serial, u32 LE
        0x00, 0x24,                                     // week 0, year 2026
        0x01, 0x04,                                     // EDID 1.4
        0x80, 0x00, 0x00, 0x78, 0x06,                   // digital, size undefined, gamma, features
        0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54, // sRGB chromaticity
        0x00, 0x00, 0x00,                                           // no established timings
    };
    for (size_t i = 0; i < sizeof expectedHead; ++i)
        EXPECT_EQ(e[i], expectedHead[i]) << "byte " << i;
    // BuildEdid fills bytes 38..53 with 0x01.
    for (size_t i = 38; i < 54; ++i) EXPECT_EQ(e[i], 0x01) << "standard timing byte " << i;
    // The clock 13853 is (2080 * 1110 * 60 + 5000) / 10000: the active sizes plus the fixed
    // blanking of 160 and 30.
    const uint8_t expectedTiming[18] = {0x1D, 0x36, 0x80, 0xA0, 0x70, 0x38, 0x1E, 0x40, 0x30,
                                        0x20, 0x35, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1A};
    for (size_t i = 0; i < 18; ++i) EXPECT_EQ(e[54 + i], expectedTiming[i]) << "timing byte " << i;
    // Bytes 72..74 and 76 stay zero from the fill; only the tag at 75 and the 13 name bytes from
    // 77 are written.
    const uint8_t expectedName[18] = {0x00, 0x00, 0x00, 0xFC, 0x00, 'Q', 'u', 'i',  'l',
                                      'l',  'S',  'p',  'r',  'i',  'n', 'g', 0x0A, 0x20};
    for (size_t i = 0; i < 18; ++i) EXPECT_EQ(e[72 + i], expectedName[i]) << "name byte " << i;
    for (size_t d : {90u, 108u}) {
        // Both spare descriptors hold only the tag 0x10 at offset 3.
        for (size_t i = 0; i < 18; ++i) EXPECT_EQ(e[d + i], i == 3 ? 0x10 : 0x00) << d << "+" << i;
    }
    EXPECT_EQ(e[126], 0x00);
    EXPECT_EQ(std::accumulate(e.begin(), e.end(), 0u) % 256, 0u);
}

// The requested mode, the clock and active sizes the EDID must hold, and what ParseEdid must read
// back.
struct TimingCase {
    uint32_t w, h, r;
    uint16_t clock;
    uint32_t edidW, edidH;
    DisplayMode parsed;
};

TEST(BuildEdid, DetailedTimingForATableOfModes) {
    // Worked case: 5000x3000@60 stores 4095x3000 and clock 65535, so ParseEdid computes (655350000
    // + 6446325) / 12892650 = 51 Hz; 1x1@1 gives (4991 + 5000) / 10000 = 0, raised to 1, which
    // reads back as 12495 / 4991 = 2 Hz.
    const TimingCase cases[] = {
        {1920, 1080, 60, 13853, 1920, 1080, {1920, 1080, 60}},
        {2400, 1080, 120, 34099, 2400, 1080, {2400, 1080, 120}},
        {3840, 2160, 60, 52560, 3840, 2160, {3840, 2160, 60}},
        // Too large: a side clamps to 4095, the clock to its 16-bit ceiling.
        {5000, 3000, 60, 0xFFFF, 4095, 3000, {4095, 3000, 51}},
        {1000, 5000, 30, 14355, 1000, 4095, {1000, 4095, 30}},
        // No announced mode: 1920x1080; refresh outside 1..1000: 60 Hz.
        {0, 0, 0, 13853, 1920, 1080, {1920, 1080, 60}},
        {0, 1200, 144, 33247, 1920, 1080, {1920, 1080, 144}},
        {1920, 1080, 0, 13853, 1920, 1080, {1920, 1080, 60}},
        {1920, 1080, 1001, 13853, 1920, 1080, {1920, 1080, 60}},
        {1920, 1080, 1000, 0xFFFF, 1920, 1080, {1920, 1080, 284}},
        // The smallest request still gives a clock our reader accepts.
        {1, 1, 1, 1, 1, 1, {1, 1, 2}},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.r);
        const Edid e = Build(c.w, c.h, c.r);
        EXPECT_EQ(PixelClock(e), c.clock);
        // Rebuilds each active size from its low byte and the high nibble of the shared byte, as
        // ParseEdid reads it.
        EXPECT_EQ(e[56] | (e[58] >> 4) << 8, static_cast<int>(c.edidW));
        EXPECT_EQ(e[59] | (e[61] >> 4) << 8, static_cast<int>(c.edidH));
        // The horizontal blanking of 160 fits in one byte, so this nibble stays zero.
        EXPECT_EQ(e[58] & 0x0F, 0); // blanking upper bits
        EXPECT_EQ(std::accumulate(e.begin(), e.end(), 0u) % 256, 0u);
        EXPECT_EQ(ParseEdid(e), c.parsed);
    }
}

// Every mode the driver offers, and every mode a device could reasonably ask for, comes back
// from its own EDID exactly.
TEST(ParseEdid, RoundTripsEveryOfferedModeAndRandomSaneModes) {
    const std::span<const DisplayMode> tables[] = {kMonitorModes, kTargetModes};
    for (std::span<const DisplayMode> table : tables) {
        for (const DisplayMode& m : table) {
            EXPECT_EQ(ParseEdid(Build(m.width, m.height, m.refreshHz)), m)
                << m.width << "x" << m.height << "@" << m.refreshHz;
        }
    }
    std::mt19937 rng(20260101);
    std::uniform_int_distribution<uint32_t> side(64, 4095);
    std::uniform_int_distribution<uint32_t> refresh(1, 240);
    int checked = 0;
    // Only kept modes are counted, so 2000 unclamped modes are checked however many are skipped.
    while (checked < 2000) {
        const DisplayMode m{side(rng), side(rng), refresh(rng)};
        const uint64_t total = uint64_t{m.width + 160} * (m.height + 30);
        // A clamped clock no longer matches the mode, as in the 5000x3000 table case. Otherwise
        // the stored clock is off by at most 5000 Hz, and with at least 224 * 94 = 21056 pixels
        // per frame the refresh is off by under 0.24 Hz, which rounding to the nearest Hz removes.
        if ((total * m.refreshHz + 5000) / 10000 > 0xFFFF) continue; // the clock would clamp
        ASSERT_EQ(ParseEdid(Build(m.width, m.height, m.refreshHz)), m)
            << m.width << "x" << m.height << "@" << m.refreshHz;
        ++checked;
    }
}

TEST(ParseEdid, AcceptsEveryEdidTheBuilderWrites) {
    std::mt19937 rng(7);
    // Sizes 0..5999 and refreshes 0..1199 also reach the zero, clamped and out-of-range cases, and
    // the serial is random too.
    std::uniform_int_distribution<uint32_t> any(0, 70000);
    for (int i = 0; i < 5000; ++i) {
        const uint32_t w = any(rng) % 6000, h = any(rng) % 6000, r = any(rng) % 1200;
        ASSERT_TRUE(ParseEdid(Build(w, h, r, any(rng))).has_value()) << w << "x" << h << "@" << r;
    }
}

TEST(ParseEdid, RefusesEdidsThatAreNotOurs) {
    const Edid good = Build(2400, 1080, 120);
    ASSERT_TRUE(ParseEdid(good));

    // Zeroing byte 127 first makes the new checksum cover only the other 127 bytes, so each case
    // below fails only on the field it changes.
    auto withChecksumFixed = [](Edid e) {
        e[127] = 0;
        e[127] = static_cast<uint8_t>((256 - std::accumulate(e.begin(), e.end(), 0u) % 256) % 256);
        return e;
    };
    Edid otherMaker = good;
    otherMaker[8] = 0x10; // "DEL"-style id, checksum kept valid
    EXPECT_FALSE(ParseEdid(withChecksumFixed(otherMaker)));

    Edid brokenSum = good;
    brokenSum[127] ^= 0x01;
    EXPECT_FALSE(ParseEdid(brokenSum));

    Edid badHeader = good;
    badHeader[0] = 0x01;
    EXPECT_FALSE(ParseEdid(withChecksumFixed(badHeader)));

    Edid zeroClock = good;
    zeroClock[54] = zeroClock[55] = 0;
    EXPECT_FALSE(ParseEdid(withChecksumFixed(zeroClock)));

    Edid zeroWidth = good;
    zeroWidth[56] = 0;
    // Clears the width's high nibble but keeps the horizontal blanking nibble.
    zeroWidth[58] &= 0x0F;
    EXPECT_FALSE(ParseEdid(withChecksumFixed(zeroWidth)));

    // Only exactly 128 bytes are accepted: 127, 129 and none are refused.
    EXPECT_FALSE(ParseEdid(std::span<const uint8_t>(good.data(), 127)));
    std::vector<uint8_t> longer(good.begin(), good.end());
    longer.push_back(0);
    EXPECT_FALSE(ParseEdid(longer));
    EXPECT_FALSE(ParseEdid({}));
}

TEST(ParseEdid, SurvivesRandomBytes) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 20000; ++i) {
        // Every third buffer is 128 bytes; the rest have a random length of 0..255.
        std::vector<uint8_t> bytes(i % 3 == 0 ? 128 : byte(rng));
        for (auto& b : bytes) b = static_cast<uint8_t>(byte(rng));
        // Every sixth buffer gets our header, manufacturer and a valid checksum, so it passes the
        // early checks and ParseEdid reads a random timing block.
        if (i % 2 == 0 && bytes.size() == 128) {
            const Edid base = Build(byte(rng) * 16, byte(rng) * 16, byte(rng));
            std::copy(base.begin(), base.begin() + 10, bytes.begin()); // our header and maker
            bytes[127] = 0;
            bytes[127] = static_cast<uint8_t>(
                (256 - std::accumulate(bytes.begin(), bytes.end(), 0u) % 256) % 256);
        }
        // Anything accepted must have non-zero sides, which ParseEdid checks before it divides by
        // the frame total.
        if (auto mode = ParseEdid(bytes)) {
            EXPECT_GT(mode->width, 0u);
            EXPECT_GT(mode->height, 0u);
        }
    }
}

TEST(ComputeEdidSerial, IsFnv1aOverTheSlotAndSize) {
    // FNV-1a of sixteen 0xFF bytes, then 00 00 00 00, 80 07 00 00, 38 04 00 00.
    uint32_t expected = 0x811C9DC5;
    const uint8_t bytes[28] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                               0x80, 0x07, 0x00, 0x00, 0x38, 0x04, 0x00, 0x00};
    for (uint8_t b : bytes) expected = (expected ^ b) * 0x01000193u;
    EXPECT_EQ(ComputeEdidSerial(0, 1920, 1080), expected);

    // 8 slots times 4 sizes, among them a size and its portrait swap and 0x0, must give 32
    // distinct serials; the refresh is 0 because the serial does not take it.
    std::set<uint32_t> serials;
    for (uint32_t slot = 0; slot < 8; ++slot) {
        for (const DisplayMode& m : {DisplayMode{2400, 1080, 0}, DisplayMode{1080, 2400, 0},
                                     DisplayMode{1920, 1080, 0}, DisplayMode{0, 0, 0}}) {
            serials.insert(ComputeEdidSerial(slot, m.width, m.height));
        }
    }
    EXPECT_EQ(serials.size(), 32u) << "every slot and mode gives its own serial";
}

} // namespace
} // namespace quillspring
