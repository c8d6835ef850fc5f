#include "tools/nvenc_standin/bgra_to_i420.h"

#include <gtest/gtest.h>
#include <vector>

namespace quillspring {
namespace {

constexpr uint8_t kUntouched = 0xA5;

// A converted picture, each plane with two spare bytes at the end of every row that the
// conversion must leave alone.
struct Converted {
    uint32_t width, height;
    std::vector<uint8_t> y, u, v;
    size_t yStride, cStride;

    Converted(const std::vector<uint8_t>& bgra, size_t pitch, uint32_t w, uint32_t h)
        : width(w), height(h), yStride(w + 2), cStride(w / 2 + 2) {
        y.assign(yStride * h, kUntouched);
        u.assign(cStride * (h / 2 + 1), kUntouched);
        v.assign(cStride * (h / 2 + 1), kUntouched);
        BgraToI420(bgra.data(), pitch, w, h,
                   {y.data(), u.data(), v.data(), yStride, cStride, cStride});
    }
};

std::vector<uint8_t> Filled(uint32_t width, uint32_t height, size_t pitch, uint8_t r, uint8_t g,
                            uint8_t b) {
    std::vector<uint8_t> bgra(pitch * height, 0x77);
    for (size_t row = 0; row < height; ++row) {
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = &bgra[row * pitch + x * 4];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
    return bgra;
}

// BT.601 limited range, as the stream checks invert it. The picture is wide enough for the
// vectorised loops and has a row pitch with a gap.
TEST(BgraToI420, PlainColoursGiveTheirBt601LimitedValues) {
    struct Case {
        const char* name;
        uint8_t r, g, b, y, u, v;
    };
    const Case cases[] = {
        {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
        {"red", 255, 0, 0, 82, 90, 240},   {"green", 0, 255, 0, 144, 54, 34},
        {"blue", 0, 0, 255, 41, 240, 110}, {"grey", 128, 128, 128, 126, 128, 128},
    };
    constexpr uint32_t kWidth = 70, kHeight = 6;
    constexpr size_t kPitch = kWidth * 4 + 24;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted out(Filled(kWidth, kHeight, kPitch, c.r, c.g, c.b), kPitch, kWidth,
                            kHeight);
        for (size_t row = 0; row < kHeight; ++row) {
            for (size_t x = 0; x < kWidth; ++x) ASSERT_EQ(out.y[row * out.yStride + x], c.y);
            EXPECT_EQ(out.y[row * out.yStride + kWidth], kUntouched);
        }
        for (size_t row = 0; row < kHeight / 2; ++row) {
            for (size_t x = 0; x < kWidth / 2; ++x) {
                ASSERT_EQ(out.u[row * out.cStride + x], c.u);
                ASSERT_EQ(out.v[row * out.cStride + x], c.v);
            }
            EXPECT_EQ(out.u[row * out.cStride + kWidth / 2], kUntouched);
        }
    }
}

// Chroma is the rounded mean of each 2x2 block, taken from both of its rows; an odd last column
// and row get luma only.
TEST(BgraToI420, ChromaIsTheRoundedMeanOfEachBlockAndOddEdgesGetLumaOnly) {
    constexpr uint32_t kWidth = 5, kHeight = 3;
    constexpr size_t kPitch = kWidth * 4;
    std::vector<uint8_t> bgra = Filled(kWidth, kHeight, kPitch, 0, 0, 0);
    bgra[kPitch + 4 + 2] = 255; // the first block's bottom right pixel is red: mean red 64
    bgra[2 * 4 + 0] = 255;      // the second block: one blue and one white pixel, mean blue 128,
    bgra[kPitch + 3 * 4 + 0] = 255; // red 64 and green 64
    bgra[kPitch + 3 * 4 + 1] = 255;
    bgra[kPitch + 3 * 4 + 2] = 255;
    const Converted out(bgra, kPitch, kWidth, kHeight);

    EXPECT_EQ(out.u[0], 119);
    EXPECT_EQ(out.v[0], 156);
    EXPECT_EQ(out.u[1], 156); // ((-38*64 - 74*64 + 112*128 + 128) >> 8) + 128
    EXPECT_EQ(out.v[1], 124); // ((112*64 - 94*64 - 18*128 + 128) >> 8) + 128, shifted down
    EXPECT_EQ(out.u[2], kUntouched);
    EXPECT_EQ(out.u[out.cStride], kUntouched); // no chroma row for the odd last row
    EXPECT_EQ(out.y[out.yStride + 1], 82);     // the red pixel
    EXPECT_EQ(out.y[out.yStride + 3], 235);    // the white one
    EXPECT_EQ(out.y[2 * out.yStride + 4], 16); // the odd corner still has its luma
    EXPECT_EQ(out.y[2 * out.yStride + 5], kUntouched);
}

} // namespace
} // namespace quillspring
