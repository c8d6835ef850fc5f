/*
 * Tests for the plan helpers and the viewport crop helpers: a table of crop cases, NV12 packing
 * with padded rows and undersized buffers, the rate and ICodecAPI sequences, vendor matching and
 * the rebuild rules. The QSV sequence is recorded through a fake set callback that can refuse
 * peak-constrained VBR, while the driver log is captured and searched for the exact lines.
 */
#include "drivers/display/encoders/mf_encoder_plan.h"

#include <gtest/gtest.h>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/viewport_crop.h"

namespace quillspring {
namespace {

// The expected rectangles hold left, top, right, bottom in pixels, as the right-edge case shows: a
// quarter-width viewport pushed past the edge ends at 1920 and starts 480 pixels earlier.
TEST(ComputeViewportCrop, FollowsTheCropRules) {
    struct Case {
        const char* what;
        Viewport viewport;
        uint32_t width, height;
        CropRect want;
    };
    // A zero-size viewport expects the whole frame, while a zero frame width is kept as it is; a
    // one-unit width expects at least 16 pixels unless the frame is narrower.
    const Case cases[] = {
        {"top-left quarter", {0, 0, 0x8000, 0x8000}, 1920, 1080, {0, 0, 960, 540}},
        {"full viewport", kFullViewport, 1920, 1080, {0, 0, 1920, 1080}},
        {"zero width", {100, 100, 0, 0x8000}, 1920, 1080, {0, 0, 1920, 1080}},
        {"zero height", {100, 100, 0x8000, 0}, 1920, 1080, {0, 0, 1920, 1080}},
        {"zero frame", {0, 0, 0x8000, 0x8000}, 0, 1080, {0, 0, 0, 1080}},
        {"w=1 gives 16 pixels", {0, 0, 1, 0x8000}, 1920, 1080, {0, 0, 16, 540}},
        {"w=1 on a narrow frame", {0, 0, 1, 0x8000}, 10, 1080, {0, 0, 10, 540}},
        {"odd start rounds down", {4130, 0, 0x8000, 0x8000}, 1920, 1080, {120, 0, 1080, 540}},
        {"past the right edge", {0xF000, 0, 0x4000, 0x8000}, 1920, 1080, {1440, 0, 1920, 540}},
        {"past the bottom, odd extent",
         {0, 0xC000, 0x8000, 0x8000},
         1920,
         1081,
         {0, 538, 960, 1080}},
        {"whole extent, odd", {0, 0, 0xFFFF, 0xFFFE}, 1921, 1081, {0, 0, 1921, 1081}},
    };
    for (const Case& c : cases) {
        // The streamed name identifies the failing case, since all cases share one test.
        EXPECT_EQ(ComputeViewportCrop(c.viewport, c.width, c.height), c.want) << c.what;
    }
}

TEST(SourceCropFor, DisablesTheCropForTheWholeFrame) {
    // nullopt means no crop: the whole-frame viewport and a zero-width one both give it, while a
    // real quarter passes its rectangle through.
    EXPECT_EQ(SourceCropFor(kFullViewport, 1920, 1080), std::nullopt);
    EXPECT_EQ(SourceCropFor({5, 5, 0, 9}, 1920, 1080), std::nullopt);
    EXPECT_EQ(SourceCropFor({0, 0, 0x8000, 0x8000}, 1920, 1080), (CropRect{0, 0, 960, 540}));
}

TEST(MfEncoderRates, FrameDurationAndWholeFramesPerSecond) {
    // 10000000 / 60 truncates to 166666, so this differs from the default constant, which only the
    // overflowing rate below produces.
    EXPECT_EQ(FrameDuration100ns(60, 1), 166666);
    // A zero numerator and denominator read as 60/1.
    EXPECT_EQ(FrameDuration100ns(0, 0), 166666);
    EXPECT_EQ(FrameDuration100ns(30, 1), 333333);
    EXPECT_EQ(FrameDuration100ns(60000, 1001), 166833);
    EXPECT_EQ(FrameDuration100ns(0xFFFFFFFFu, 1), kDefaultFrameDuration100ns); // below 1
    EXPECT_EQ(WholeFramesPerSecond(30, 1), 30u);
    EXPECT_EQ(WholeFramesPerSecond(0, 1), 60u);
    EXPECT_EQ(WholeFramesPerSecond(30, 0), 60u);
    EXPECT_EQ(WholeFramesPerSecond(1, 2), 60u);
    // 60 here comes from the quotient 120 / 2 and not from the fallback.
    EXPECT_EQ(WholeFramesPerSecond(120, 2), 60u);
}

TEST(PackNv12, DropsRowPaddingOfBothPlanes) {
    // A pitch of twice the width leaves four padding bytes per row, filled with 0xEE; any 0xEE in
    // the output would mean padding leaked.
    constexpr uint32_t kWidth = 4, kHeight = 4, kPitch = 8;
    std::vector<uint8_t> mapped(kPitch * (kHeight + kHeight / 2), 0xEE);
    for (uint32_t row = 0; row < kHeight + kHeight / 2; ++row) {
        // Each byte holds its row in the high nibble and its column in the low one, so the
        // expected bytes read as six rows of four.
        for (uint32_t x = 0; x < kWidth; ++x) mapped[row * kPitch + x] = uint8_t(row * 16 + x);
    }
    std::vector<uint8_t> out(Nv12FrameSize(kWidth, kHeight));
    ASSERT_TRUE(PackNv12(mapped, kPitch, kWidth, kHeight, out));
    const std::vector<uint8_t> want = {0x00, 0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13,
                                       0x20, 0x21, 0x22, 0x23, 0x30, 0x31, 0x32, 0x33,
                                       0x40, 0x41, 0x42, 0x43, 0x50, 0x51, 0x52, 0x53};
    EXPECT_EQ(out, want);

    // The mapping must hold the last UV row; the output the whole picture.
    mapped.resize(kPitch * 5 + kWidth - 1);
    // 43 bytes is one short of the 5 × 8 + 4 = 44 needed to reach the end of UV row 5; the next
    // resize to 44 succeeds.
    EXPECT_FALSE(PackNv12(mapped, kPitch, kWidth, kHeight, out));
    mapped.resize(kPitch * 5 + kWidth);
    EXPECT_TRUE(PackNv12(mapped, kPitch, kWidth, kHeight, out));
    std::vector<uint8_t> small(out.size() - 1);
    // An output one byte below the 24-byte NV12 size is refused.
    EXPECT_FALSE(PackNv12(mapped, kPitch, kWidth, kHeight, small));
    // A pitch of 3, below the width of 4, is refused before any size check.
    EXPECT_FALSE(PackNv12(mapped, kWidth - 1, kWidth, kHeight, out));
}

TEST(SoftwareCodecApiPlan, ConstantRateLowLatencyNoBFramesInfiniteGop) {
    EncoderParams params;
    // 8 Mbps is expected to pass through as the mean bit rate unchanged.
    params.bitrateBps = 8000000;
    const std::vector<CodecValue> plan = SoftwareCodecApiPlan(params);
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_EQ(plan[0].setting, CodecSetting::RateControlMode);
    EXPECT_EQ(plan[0].value, kRateControlCbr);
    EXPECT_EQ(plan[1].setting, CodecSetting::MeanBitRate);
    EXPECT_EQ(plan[1].value, 8000000u);
    EXPECT_EQ(plan[2].setting, CodecSetting::LowLatencyMode);
    EXPECT_TRUE(plan[2].isBool);
    EXPECT_EQ(plan[3].setting, CodecSetting::BPictureCount);
    EXPECT_EQ(plan[4].setting, CodecSetting::GopSize);
    EXPECT_EQ(plan[4].value, 0xFFFFFFFFu);
}

// One call the fake callback saw: the setting and its value, in call order.
struct RecordedSetting {
    CodecSetting setting;
    uint32_t value;
};

// Records every setting in order and fails only the peak-constrained rate mode when acceptPeak is
// false; the driver log is captured for the duration of the plan.
std::vector<RecordedSetting> RunQsvPlan(const EncoderParams& params, bool acceptPeak,
                                        std::string* log) {
    ScopedDriverLogCapture capture;
    std::vector<RecordedSetting> applied;
    ApplyQsvCodecApiPlan(params, [&](const CodecValue& value) -> HResult {
        applied.push_back({value.setting, value.value});
        const bool peak = value.setting == CodecSetting::RateControlMode &&
                          value.value == kRateControlPeakConstrainedVbr;
        return peak && !acceptPeak ? static_cast<HResult>(0x80070057u) : kHrOk;
    });
    *log = capture.Text();
    return applied;
}

TEST(ApplyQsvCodecApiPlan, PeakConstrainedWithOneFrameBuffer) {
    EncoderParams params;
    params.bitrateBps = 20000000;
    params.fpsNum = 30;
    params.fpsDen = 1;
    std::string log;
    const auto applied = RunQsvPlan(params, true, &log);
    // Nine calls: rate mode, mean, max, buffer, then low latency, speed, reference frames, B
    // pictures and GOP size.
    ASSERT_EQ(applied.size(), 9u);
    EXPECT_EQ(applied[0].value, kRateControlPeakConstrainedVbr);
    EXPECT_EQ(applied[2].setting, CodecSetting::MaxBitRate);
    EXPECT_EQ(applied[3].setting, CodecSetting::BufferSize);
    // 20000000 bps / 30 fps = 666666 bits, one frame's worth.
    EXPECT_EQ(applied[3].value, 666666u);
    EXPECT_EQ(applied[8].setting, CodecSetting::GopSize);
    EXPECT_NE(log.find("[quillspring] QSV CodecAPI RateControlMode=PeakConstrainedVBR -> "
                       "0x00000000 OK\n"),
              std::string::npos);
    EXPECT_NE(log.find("[quillspring] QSV CodecAPI BufferSize=1 frame -> 0x00000000 OK\n"),
              std::string::npos);
}

TEST(ApplyQsvCodecApiPlan, FallsBackToCbrWithoutMaxRateOrBuffer) {
    EncoderParams params;
    std::string log;
    const auto applied = RunQsvPlan(params, false, &log);
    // Eight calls: the refused peak mode, CBR, the mean rate and the five fixed settings, without
    // max rate or buffer.
    ASSERT_EQ(applied.size(), 8u);
    EXPECT_EQ(applied[1].setting, CodecSetting::RateControlMode);
    EXPECT_EQ(applied[1].value, kRateControlCbr);
    for (const RecordedSetting& s : applied) {
        EXPECT_NE(s.setting, CodecSetting::MaxBitRate);
        EXPECT_NE(s.setting, CodecSetting::BufferSize);
    }
    // The refusal appears in the log with the fake's failure code and FAIL.
    EXPECT_NE(log.find("RateControlMode=PeakConstrainedVBR -> 0x80070057 FAIL\n"),
              std::string::npos);
    EXPECT_NE(log.find("RateControlMode=CBR -> 0x00000000 OK\n"), std::string::npos);
}

TEST(HardwareTransformLookup, VendorStringsAndKnownClasses) {
    EXPECT_EQ(HardwareVendorString(0x10DE), L"VEN_10DE");
    EXPECT_EQ(HardwareVendorString(0x8086), L"VEN_8086");
    // Case differs, but the comparison still matches.
    EXPECT_TRUE(SameVendorString(L"ven_10de", L"VEN_10DE"));
    EXPECT_FALSE(SameVendorString(L"VEN_10DE0", L"VEN_10DE"));
    EXPECT_FALSE(SameVendorString(L"VEN_1002", L"VEN_10DE"));

    const auto intel = KnownHardwareEncoderClass(0x8086, kCodecH264);
    ASSERT_TRUE(intel);
    EXPECT_STREQ(intel->name, "Intel Quick Sync H.264 Encoder");
    EXPECT_EQ(intel->clsid.data1, 0x4BE8D3C0u);
    EXPECT_STREQ(KnownHardwareEncoderClass(0x1002, kCodecHevc)->name, "AMDh265Encoder");
    // A vendor id outside the table has no known class.
    EXPECT_EQ(KnownHardwareEncoderClass(0x10DE, kCodecH264), std::nullopt);
}

TEST(QsvRebuildDecisions, RejectsAndKeyframeRequests) {
    // Checks the edges: two rejects keep the transform and three rebuild it; HEVC at three frames
    // since a build ignores the request, and at four it rebuilds.
    EXPECT_FALSE(QsvRebuildAfterRejects(2));
    EXPECT_TRUE(QsvRebuildAfterRejects(3));
    EXPECT_EQ(QsvKeyframeRequestAction(kCodecH264, 0), QsvKeyframeAction::ForceKeyFrame);
    EXPECT_EQ(QsvKeyframeRequestAction(kCodecHevc, 3), QsvKeyframeAction::Ignore);
    EXPECT_EQ(QsvKeyframeRequestAction(kCodecHevc, 4), QsvKeyframeAction::Rebuild);
}

} // namespace
} // namespace quillspring
