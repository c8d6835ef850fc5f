#include "tools/test_picture/test_picture.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

RgbPicture Rendered(uint32_t frame, uint32_t width, uint32_t height) {
    std::vector<uint8_t> bgra(size_t{width} * height * 4);
    DrawTestPicture(frame, width, height, width * 4, bgra);
    RgbPicture picture{width, height, {}};
    for (size_t i = 0; i < bgra.size(); i += 4) {
        picture.rgb.insert(picture.rgb.end(), {bgra[i + 2], bgra[i + 1], bgra[i]});
    }
    return picture;
}

TEST(TestPicture, FrameNumberReadsBackAndMatches) {
    for (const uint32_t frame : {0u, 1u, 77u, 0xBEEFu}) {
        const RgbPicture picture = Rendered(frame, 640, 360);
        EXPECT_EQ(ReadTestPictureFrame(picture), frame);
        const TestPictureMatch match = MatchTestPicture(picture, 0.0);
        EXPECT_TRUE(match.matches);
        EXPECT_EQ(match.frameIndex, frame);
    }
}

TEST(TestPicture, AnotherFrameOrNoisyPictureDoesNotMatch) {
    RgbPicture moved = Rendered(5, 640, 360);
    const RgbPicture other = Rendered(40, 640, 360); // the bar is elsewhere
    std::copy(other.rgb.begin() + 640 * 3 * 40, other.rgb.end(), moved.rgb.begin() + 640 * 3 * 40);
    const TestPictureMatch match = MatchTestPicture(moved, 1.0);
    EXPECT_EQ(match.frameIndex, 5u);
    EXPECT_FALSE(match.matches);

    RgbPicture grey{640, 360, std::vector<uint8_t>(640 * 360 * 3, 128)};
    EXPECT_EQ(ReadTestPictureFrame(grey), std::nullopt);
    EXPECT_FALSE(MatchTestPicture(grey, 255.0).matches);
    EXPECT_EQ(ReadTestPictureFrame(RgbPicture{100, 20, std::vector<uint8_t>(100 * 20 * 3)}),
              std::nullopt);
}

// Updating a picture from the frame it holds gives exactly the picture drawn afresh, and leaves
// the bytes between rows alone.
TEST(TestPicture, UpdatingFromTheFrameDrawnGivesTheFrameDrawnAfresh) {
    struct Case {
        uint32_t from, to, width, height;
    };
    const Case cases[] = {
        {0, 1, 640, 360},    // the next frame
        {5, 5, 640, 360},    // the same frame
        {10, 17, 640, 360},  // frames skipped: bar places apart
        {78, 80, 640, 360},  // the bar reaches the right edge and starts again at the left
        {99, 100, 641, 361}, // digits carry over; odd sizes
        {1000, 1003, 1920, 1080},
        {3, 2, 100, 90}, // backwards, a narrow picture (the bar is 8 wide)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.from << " -> " << c.to << " at " << c.width << "x" << c.height);
        const uint32_t pitch = c.width * 4 + 12;
        std::vector<uint8_t> updated(size_t{pitch} * c.height, 0x5A);
        DrawTestPicture(c.from, c.width, c.height, pitch, updated);
        UpdateTestPicture(c.from, c.to, c.width, c.height, pitch, updated);
        std::vector<uint8_t> fresh(size_t{pitch} * c.height, 0x5A);
        DrawTestPicture(c.to, c.width, c.height, pitch, fresh);
        EXPECT_TRUE(updated == fresh);
    }
}

} // namespace
} // namespace quillspring
