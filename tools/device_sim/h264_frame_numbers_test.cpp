#include "tools/device_sim/h264_frame_numbers.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

#include "tools/device_sim/testing/h264_test_encoder.h"

namespace quillspring::device_sim {
namespace {

std::vector<H264TestEncoder::Unit> Stream(uint32_t count) {
    H264TestEncoder encoder(160, 96, 60);
    std::vector<H264TestEncoder::Unit> units;
    if (!encoder.Ready()) return units;
    for (uint32_t i = 0; i < count; ++i) units.push_back(encoder.Encode(i, i == 0));
    return units;
}

// Which of the units (by index) the watcher reports, fed all but the dropped ones.
std::vector<size_t> Reported(const std::vector<H264TestEncoder::Unit>& units,
                             const std::vector<size_t>& dropped) {
    H264FrameNumbers numbers;
    std::vector<size_t> reported;
    for (size_t i = 0; i < units.size(); ++i) {
        if (std::find(dropped.begin(), dropped.end(), i) != dropped.end()) continue;
        if (numbers.SkipsPictures(units[i].data)) reported.push_back(i);
    }
    return reported;
}

TEST(H264FrameNumbers, ReportsThePictureAfterLostOnesOnlyAndNotAfterAKeyFrame) {
    std::vector<H264TestEncoder::Unit> units = Stream(12);
    ASSERT_EQ(units.size(), 12u);
    ASSERT_TRUE(units[0].keyframe);
    struct Case {
        const char* what;
        std::vector<size_t> dropped;
        std::vector<size_t> reported;
    };
    const Case cases[] = {
        {"every picture", {}, {}},
        {"one lost", {4}, {5}},
        {"two in a row lost", {4, 5}, {6}},
        {"two lost apart", {3, 8}, {4, 9}},
        {"the last lost", {11}, {}},
        {"joined late: the first seen is not judged", {0, 1, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Reported(units, c.dropped), c.reported);
    }

    // A new key frame starts the count again: the picture lost before it is not reported.
    H264TestEncoder encoder(160, 96, 60);
    ASSERT_TRUE(encoder.Ready());
    std::vector<H264TestEncoder::Unit> rekeyed;
    for (uint32_t i = 0; i < 10; ++i) rekeyed.push_back(encoder.Encode(i, i == 0 || i == 6));
    EXPECT_EQ(Reported(rekeyed, {5}), std::vector<size_t>{});
}

TEST(H264FrameNumbers, IgnoresWhatItCannotRead) {
    H264FrameNumbers numbers;
    const std::vector<std::vector<uint8_t>> junk = {
        {},
        {0, 0, 1},
        {0, 0, 1, 0x67},                   // a parameter set cut short
        {0, 0, 1, 0x41, 0xFF, 0xFF},       // a slice before any parameter set
        {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0}, // a parameter set of zeros
        {0, 0, 1, 0x41, 0, 0, 0, 0},       // then a slice of zeros
        std::vector<uint8_t>(64, 0),
    };
    for (const auto& unit : junk) EXPECT_FALSE(numbers.SkipsPictures(unit));
}

} // namespace
} // namespace quillspring::device_sim
