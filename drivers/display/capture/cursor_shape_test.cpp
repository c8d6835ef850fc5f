/*
 * Tests for cursor shape conversion, built on RawShape. RawShape lays out a framework-style buffer
 * with optional row padding and hot spot 3,4, and Pixel reads the packed result. Hand-drawn cases
 * pin each path: premultiplied and straight alpha, both corner heuristics, inversion with its
 * one-pixel rim, the size and type limits with exact buffer boundaries, the payload header, and
 * the dump text. A seeded random loop then checks that accepted shapes keep the premultiplied
 * invariant and build payloads that parse.
 */
#include "drivers/display/capture/cursor_shape.h"

#include <gtest/gtest.h>
#include <random>

#include "common/stream_messages.h"

namespace quillspring {
namespace {

// A raw shape as the framework writes it: rows of pitch bytes, pixels B, G, R, A.
struct RawShape {
    CursorShapeInput input;
    std::vector<uint8_t> bytes;

    RawShape(uint32_t type, uint32_t width, uint32_t height, uint32_t pitchPad = 0) {
        // The hot spot is always 3,4. The pitch is width * 4 plus pitchPad.
        input = {type, width, height, width * 4 + pitchPad, 3, 4};
        // The buffer includes the last row's padding, so it satisfies both ShapeFits and DumpFits.
        bytes.assign(size_t{input.pitch} * height, 0);
    }
    void Set(uint32_t x, uint32_t y, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
        // Offsets use the pitch, so padding bytes are never written and stay zero.
        uint8_t* p = &bytes[size_t{y} * input.pitch + x * 4];
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
    }
    void Fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
        for (uint32_t y = 0; y < input.height; ++y)
            for (uint32_t x = 0; x < input.width; ++x) Set(x, y, b, g, r, a);
    }
};

std::array<uint8_t, 4> Pixel(const CursorImage& image, uint32_t x, uint32_t y) {
    // The converted image has no row padding, so the index uses width, not pitch.
    const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

using Bgra = std::array<uint8_t, 4>;

// An arrow-like alpha shape: transparent corners, a semi-transparent body.
RawShape AlphaArrow(bool premultiplied) {
    // The pitch is 32 * 4 + 8 = 136. The corners stay zero, which is neither opaque black nor a
    // masked shape, so no heuristic applies.
    RawShape shape(kCursorShapeTypeAlpha, 32, 32, 8);
    for (uint32_t y = 2; y < 28; ++y) {
        // Row y covers x from 2 to 1 + y / 2; row 10, for example, spans x 2 to 6.
        for (uint32_t x = 2; x < 2 + y / 2; ++x) {
            if (premultiplied)
                shape.Set(x, y, 60, 60, 60, 128);
            else
                shape.Set(x, y, 200, 100, 50, 128);
        }
    }
    return shape;
}

TEST(ConvertCursorShape, PremultipliedAlphaPassesUnchanged) {
    const RawShape shape = AlphaArrow(true);
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    EXPECT_EQ(image.flags, kCursorImageFlagPresent);
    EXPECT_EQ(image.heuristic, CursorHeuristic::None);
    EXPECT_EQ(image.width, 32u);
    EXPECT_EQ(image.hotX, 3u);
    EXPECT_EQ(image.hotY, 4u);
    // Pixel (2,10) lies in the body and keeps its bytes exactly.
    EXPECT_EQ(Pixel(image, 2, 10), (Bgra{60, 60, 60, 128}));
    EXPECT_EQ(Pixel(image, 0, 0), (Bgra{0, 0, 0, 0}));
    ASSERT_EQ(image.pixels.size(), 32u * 32 * 4); // no pitch padding left
}

TEST(ConvertCursorShape, StraightAlphaIsPremultiplied) {
    const RawShape shape = AlphaArrow(false);
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    EXPECT_EQ(image.heuristic, CursorHeuristic::None);
    // (c x 128 + 127) / 255
    EXPECT_EQ(Pixel(image, 2, 10), (Bgra{100, 50, 25, 128}));
}

TEST(ConvertCursorShape, AlphaShapeWithOpaqueBlackCornersReadsAsMasked) {
    RawShape shape(kCursorShapeTypeAlpha, 16, 16);
    // Opaque black corners trigger the switch to masked with mask 0xFF, where black with alpha
    // 0xFF is transparent.
    shape.Fill(0, 0, 0, 255);       // opaque black: transparent under the mask
    shape.Set(5, 5, 10, 20, 30, 0); // mask 0 differs from 0xFF: opaque colour
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    EXPECT_EQ(image.heuristic, CursorHeuristic::AlphaReadAsMasked);
    EXPECT_EQ(Pixel(image, 0, 0), (Bgra{0, 0, 0, 0}));
    // Alpha 0 differs from the mask 0xFF, so the pixel becomes opaque colour. Its alpha reads 255,
    // not the raw 0.
    EXPECT_EQ(Pixel(image, 5, 5), (Bgra{10, 20, 30, 255}));
}

TEST(ConvertCursorShape, MaskedShapeWithClearCornersReversesTheMask) {
    // All bytes are zero, so all four corners are black with alpha 0, and the mask is reversed to
    // 0.
    RawShape shape(kCursorShapeTypeMasked, 8, 8);
    shape.Set(3, 3, 40, 50, 60, 0xFF); // differs from mask 0: opaque
    shape.Set(4, 4, 255, 255, 255, 0); // equals mask 0, not black: inverted
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    EXPECT_EQ(image.heuristic, CursorHeuristic::ReversedMask);
    EXPECT_EQ(Pixel(image, 3, 3), (Bgra{40, 50, 60, 255}));
    // White is inverted to black. The zero neighbours around it get a white rim.
    EXPECT_EQ(Pixel(image, 4, 4), (Bgra{0, 0, 0, 255}));
    EXPECT_EQ(image.flags, kCursorImageFlagPresent | kCursorImageFlagInverted);
}

TEST(ConvertCursorShape, MaskedIBeamBecomesBlackBeamWithWhiteRim) {
    RawShape shape(kCursorShapeTypeMasked, 9, 12);
    // Black with alpha 0xFF is transparent under the default mask, so no heuristic applies.
    shape.Fill(0, 0, 0, 0xFF);                                              // screen shows through
    // White pixels with alpha 0xFF invert the screen: a beam at x = 4, rows 2 to 9.
    for (uint32_t y = 2; y < 10; ++y) shape.Set(4, y, 255, 255, 255, 0xFF); // inverts the screen
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    EXPECT_EQ(image.heuristic, CursorHeuristic::None);
    EXPECT_EQ(image.flags, kCursorImageFlagPresent | kCursorImageFlagInverted);
    for (uint32_t y = 2; y < 10; ++y) {
        EXPECT_EQ(Pixel(image, 4, y), (Bgra{0, 0, 0, 255})) << y;       // the beam
        EXPECT_EQ(Pixel(image, 3, y), (Bgra{255, 255, 255, 255})) << y; // its rim
        EXPECT_EQ(Pixel(image, 5, y), (Bgra{255, 255, 255, 255})) << y;
    }
    // The rim reaches one pixel in every direction, including diagonals and the row just past the
    // beam's end.
    EXPECT_EQ(Pixel(image, 3, 1), (Bgra{255, 255, 255, 255})); // diagonal neighbours count
    EXPECT_EQ(Pixel(image, 4, 10), (Bgra{255, 255, 255, 255}));
    // x = 2 is two columns from the beam, and row 0 is two rows above it, so both stay untouched.
    EXPECT_EQ(Pixel(image, 2, 5), (Bgra{0, 0, 0, 0})); // two pixels away: transparent
    EXPECT_EQ(Pixel(image, 4, 0), (Bgra{0, 0, 0, 0}));
}

TEST(ConvertCursorShape, RefusesShapesOutsideItsLimits) {
    struct Case {
        const char* what;
        CursorShapeInput input;
        size_t bufferSize;
    };
    const Case cases[] = {
        {"too wide", {kCursorShapeTypeAlpha, 129, 32, 129 * 4, 0, 0}, 129 * 4 * 32},
        {"too tall", {kCursorShapeTypeAlpha, 32, 129, 128, 0, 0}, 128 * 129},
        {"zero width", {kCursorShapeTypeAlpha, 0, 32, 128, 0, 0}, 128 * 32},
        {"type 3", {3, 32, 32, 128, 0, 0}, 128 * 32},
        {"type 0", {0, 32, 32, 128, 0, 0}, 128 * 32},
        {"pitch below width x 4", {kCursorShapeTypeMasked, 32, 32, 127, 0, 0}, 128 * 32},
        {"buffer one byte short", {kCursorShapeTypeMasked, 32, 32, 256, 0, 0}, 31 * 256 + 127},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.bufferSize);
        CursorImage image;
        // A sentinel width shows that a refused shape leaves out untouched.
        image.width = 77;
        EXPECT_FALSE(ConvertCursorShape(c.input, buffer, image)) << c.what;
        EXPECT_EQ(image.width, 77u) << c.what;
    }
    // The shortest buffer that holds the shape: the last row needs no padding.
    std::vector<uint8_t> exact(31 * 256 + 128);
    CursorImage image;
    EXPECT_TRUE(ConvertCursorShape({kCursorShapeTypeMasked, 32, 32, 256, 0, 0}, exact, image));
}

TEST(ConvertCursorShape, RandomShapesStayInsideTheirBuffer) {
    // The fixed seed makes every run draw the same 3000 shapes.
    std::mt19937 random(1234);
    for (int round = 0; round < 3000; ++round) {
        CursorShapeInput input;
        // Types 0 to 3 include two invalid ones, and extents up to 139 pass the 128 limit. The
        // pitch is sometimes padded and sometimes one byte short.
        input.type = random() % 4;
        input.width = random() % 140;
        input.height = random() % 140;
        input.pitch =
            input.width * 4 + (random() % 3 == 0 ? random() % 64 : 0) - (random() % 9 == 0);
        input.hotX = random() % 200;
        input.hotY = random() % 200;
        const size_t fit =
            input.height ? size_t{input.height - 1} * input.pitch + input.width * 4 : 0;
        // The buffer size is drawn within two bytes of the exact fit, so the boundary is hit from
        // both sides, and it is capped at 0x10000.
        const size_t near = fit >= 2 ? fit - 2 + random() % 5 : random() % 5;
        const size_t size = std::min(kCursorShapeBufferSize, near);
        std::vector<uint8_t> buffer(size);
        const int style = random() % 3; // random bytes, corner-black, corner-clear
        // Style 0 fills random bytes. The other styles set each byte to 0 or 255, so every alpha
        // is 0 or 255 and black or white pixels are common.
        for (auto& b : buffer) b = style == 0 ? uint8_t(random()) : uint8_t(random() % 2 ? 255 : 0);
        CursorImage image;
        if (!ConvertCursorShape(input, buffer, image)) continue;
        ASSERT_EQ(image.pixels.size(), size_t{input.width} * input.height * 4);
        for (size_t i = 0; i < image.pixels.size(); i += 4) {
            const uint8_t a = image.pixels[i + 3];
            // Every channel must be at or below its alpha, whichever path (copy, mask, outline or
            // premultiply) produced the pixel.
            ASSERT_LE(image.pixels[i], a); // premultiplied
            ASSERT_LE(image.pixels[i + 1], a);
            ASSERT_LE(image.pixels[i + 2], a);
        }
        const std::vector<uint8_t> payload = BuildCursorShapePayload(round, image);
        ASSERT_TRUE(ParseCursorShape(payload).has_value());
        // Passing 255 as the top-left alpha makes every shape that fits request a dump, which
        // exercises the dump's own fit rule.
        if (CursorShapeWantsDump(input, buffer.size(), image.heuristic, 255)) {
            for (const std::string& line : CursorDumpLines(round, input, buffer)) {
                ASSERT_LE(line.size(), 304u);
            }
        }
    }
}

TEST(CursorShapePayload, CarriesFlagsSizeAndHotSpot) {
    RawShape shape(kCursorShapeTypeMasked, 9, 12);
    shape.Fill(0, 0, 0, 0xFF);
    shape.Set(4, 4, 255, 255, 255, 0xFF);
    CursorImage image;
    ASSERT_TRUE(ConvertCursorShape(shape.input, shape.bytes, image));
    const auto parsed = ParseCursorShape(BuildCursorShapePayload(42, image));
    ASSERT_TRUE(parsed);
    // Flags 3 means present plus inverted. The shape id, extent and RawShape's hot spot 3,4 pass
    // through unchanged.
    EXPECT_EQ(parsed->header, (CursorShapeHeader{42, 3, 9, 12, 3, 4}));
    EXPECT_EQ(parsed->pixels.size(), 9u * 12 * 4);
}

TEST(CursorPixelDump, UnusualShapesOnlyOneLinePerRow) {
    // A pitch of 3 * 4 + 4 = 16 and a buffer of 32 bytes include the last row's padding.
    RawShape shape(kCursorShapeTypeMasked, 3, 2, 4);
    shape.Set(0, 0, 0, 0, 0, 0);
    shape.Set(1, 0, 255, 255, 255, 255);
    shape.Set(2, 0, 1, 2, 3, 77);
    const auto& input = shape.input;
    // With no heuristic and a transparent top-left pixel, nothing is dumped. An opaque top-left
    // pixel or any heuristic requests a dump.
    EXPECT_FALSE(CursorShapeWantsDump(input, shape.bytes.size(), CursorHeuristic::None, 0));
    EXPECT_TRUE(CursorShapeWantsDump(input, shape.bytes.size(), CursorHeuristic::None, 0xFF));
    EXPECT_TRUE(CursorShapeWantsDump(input, shape.bytes.size(), CursorHeuristic::ReversedMask, 0));
    // The dump reads whole rows of pitch bytes.
    EXPECT_FALSE(CursorShapeWantsDump(input, shape.bytes.size() - 1, CursorHeuristic::None, 0xFF));
    const auto lines = CursorDumpLines(7, input, shape.bytes);
    ASSERT_EQ(lines.size(), 2u);
    // The pixels (0,0) zero, (1,0) opaque white and (2,0) 1,2,3 at alpha 77 print as 0k, Fw and
    // mc. Row 1 is all zero.
    EXPECT_EQ(lines[0], "[quillspring] hw cursor px 7 00 0kFwmc\n");
    EXPECT_EQ(lines[1], "[quillspring] hw cursor px 7 01 0k0k0k\n");
}

} // namespace
} // namespace quillspring
