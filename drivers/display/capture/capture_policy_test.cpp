/*
 * Tests for the capture policy at a 10,000,000-ticks-per-second counter. They pin the interval
 * arithmetic and the exact boundaries of the repeat and hold decisions, and they replay a 100 Hz
 * frame stream into the software encoder. They also cover the precedence of the codec choice, the
 * encoder parameter defaults, and the exact log texts, including the [full] tag and KB truncation.
 */
#include "drivers/display/capture/capture_policy.h"

#include <gtest/gtest.h>

#include "drivers/display/encoders/frame_encoder.h"

namespace quillspring {
namespace {

// At this frequency one tick is 100 ns, so 100 ms is 1000000 ticks and 10 ms is 100000 ticks.
constexpr int64_t kFrequency = 10000000; // 100-ns counter units

TEST(CapturePolicy, IntervalsFollowTheCounterFrequency) {
    const CaptureIntervals intervals = CaptureIntervalsFor(kFrequency);
    EXPECT_EQ(intervals.repeat, 1000000); // 100 ms
    // 10000000 * 98 / 6000 is 163333.33, which truncates to 163333.
    EXPECT_EQ(intervals.hold, 163333);    // 16.33 ms
    EXPECT_EQ(CaptureIntervalsFor(0).repeat, 0);
    EXPECT_EQ(CaptureIntervalsFor(0).hold, 0);
}

TEST(CapturePolicy, StillScreenRepeatsEveryHundredMilliseconds) {
    const CaptureIntervals intervals = CaptureIntervalsFor(kFrequency);
    struct Case {
        int64_t elapsed;
        bool held;
        IdleAction want;
    };
    // Each pair sits one tick below and exactly on an interval. The last case has both intervals
    // passed with a held frame, and the flush still wins.
    const Case cases[] = {
        {999999, false, IdleAction::Wait},      {1000000, false, IdleAction::Repeat},
        {163332, true, IdleAction::Wait},       {163333, true, IdleAction::FlushHeld},
        {2000000, true, IdleAction::FlushHeld}, // the held frame is not a repeat
    };
    for (const Case& c : cases) {
        // The base of 5000000 shows that only the difference from lastEncode matters.
        EXPECT_EQ(DecideOnIdle(intervals, 5000000 + c.elapsed, 5000000, c.held), c.want)
            << c.elapsed << " held=" << c.held;
    }
    // With zero intervals, even 2^30 ticks of idling with a held frame yields Wait.
    EXPECT_EQ(DecideOnIdle(CaptureIntervalsFor(0), 1 << 30, 0, true), IdleAction::Wait);
}

// Frames every 10 ms into the software encoder: every second one is encoded, the others are
// held, overwritten by the next, and flushed when a wait times out.
TEST(CapturePolicy, SoftwareEncoderGetsAtMostSixtyOneFramesASecond) {
    const CaptureIntervals intervals = CaptureIntervalsFor(kFrequency);
    // Starting one second in the past lets the first frame at 0 be encoded.
    int64_t lastEncode = -kFrequency;
    int encoded = 0;
    // Ten frames of 100000 ticks each, 100 in all. A frame 100000 ticks after an encode is below
    // the 163333 hold and is held. The next one, 200000 ticks after, is encoded. This gives 50
    // encodes. Flushes on timeout are not simulated here.
    for (int64_t now = 0; now < kFrequency; now += 100000) {
        if (!HoldNewFrame(intervals, kBackendMediaFoundationSoftware, now, lastEncode)) {
            lastEncode = now;
            ++encoded;
        }
    }
    EXPECT_EQ(encoded, 50);
    EXPECT_FALSE(HoldNewFrame(intervals, kBackendNvenc, 1, 0)); // hardware encodes every frame
    EXPECT_FALSE(HoldNewFrame(CaptureIntervalsFor(0), kBackendMediaFoundationSoftware, 1, 0));
}

TEST(CapturePolicy, CodecChoiceAndLateHevc) {
    EXPECT_EQ(StreamCodecFor(true, true, kCodecH264, 0), kCodecHevc);
    // A bound stream keeps its codec even though the client now reports HEVC; the upgrade path
    // handles that case.
    EXPECT_EQ(StreamCodecFor(false, true, kCodecH264, kClientCapsHevc), kCodecH264);
    EXPECT_EQ(StreamCodecFor(false, false, kCodecH264, kClientCapsHevc), kCodecHevc);
    // A feature bit other than HEVC leaves H.264.
    EXPECT_EQ(StreamCodecFor(false, false, kCodecH264, kClientCapsFrameChunk), kCodecH264);

    EXPECT_TRUE(ShouldUpgradeToHevc(true, false, kCodecH264, kClientCapsHevc));
    // The upgrade needs a bound stream, one not yet upgraded, H.264 as its codec, and the HEVC
    // bit. Each false case drops exactly one of these.
    EXPECT_FALSE(ShouldUpgradeToHevc(false, false, kCodecH264, kClientCapsHevc));
    EXPECT_FALSE(ShouldUpgradeToHevc(true, true, kCodecH264, kClientCapsHevc));
    EXPECT_FALSE(ShouldUpgradeToHevc(true, false, kCodecHevc, kClientCapsHevc));
    EXPECT_FALSE(ShouldUpgradeToHevc(true, false, kCodecH264, 0));
}

TEST(CapturePolicy, EncoderParamsDefaultsAndOverride) {
    const EncoderParams committed = CaptureEncoderParams(2400, 1080, 120, 1, std::nullopt, 0);
    EXPECT_EQ(committed.fpsNum, 120u);
    EXPECT_EQ(committed.fpsDen, 1u);
    // No override leaves the EncoderParams default, which these tests expect to be 20000000.
    EXPECT_EQ(committed.bitrateBps, 20000000u);
    const EncoderParams uncommitted = CaptureEncoderParams(1920, 1080, 0, 0, 1000000u, 1);
    EXPECT_EQ(uncommitted.fpsNum, 60u);
    EXPECT_EQ(uncommitted.fpsDen, 1u);
    EXPECT_EQ(uncommitted.bitrateBps, 1000000u);
    EXPECT_EQ(uncommitted.codec, 1u);
    // encoderKind is always reset to 0, whatever codec is passed.
    EXPECT_EQ(uncommitted.encoderKind, 0u);
}

TEST(CapturePolicy, ViewportAckAndLogTellWhatTheEncoderApplies) {
    // In Q16, 0x8000 is half, so this asks for the top-left quarter of the frame.
    const Viewport zoom{0, 0, 0x8000, 0x8000};
    EXPECT_EQ(AppliedViewport(kBackendNvenc, zoom), kFullViewport);
    EXPECT_EQ(AppliedViewport(kBackendMediaFoundationSoftware, zoom), zoom);
    EXPECT_EQ(ViewportLogLine(zoom, zoom),
              "[quillspring] viewport -> x=0 y=0 w=32768 h=32768 (Q16)\n");
    EXPECT_EQ(ViewportLogLine(zoom, kFullViewport),
              "[quillspring] viewport -> x=0 y=0 w=32768 h=32768 (Q16) [full]\n");
    // A zero-width request is tagged [full] when it is passed as the applied viewport.
    EXPECT_EQ(ViewportLogLine({5, 5, 0, 9}, {5, 5, 0, 9}),
              "[quillspring] viewport -> x=5 y=5 w=0 h=9 (Q16) [full]\n");
}

TEST(CapturePolicy, DiagLine) {
    // 2048 * 1024 + 1023 bytes is just under 2049 KB and prints as 2048. The counter fields map in
    // declaration order: presents, pending, encodes, encodesOk, repeats.
    EXPECT_EQ(CaptureDiagLine({60, 3, 59, 58, 2}, 57, 2048 * 1024 + 1023),
              "[quillspring][diag] presents/s=60 pending/s=3 other=0 | encodes/s=59 encOk/s=58 "
              "sink/s=57 sinkKB/s=2048 repeats/s=2\n");
}

} // namespace
} // namespace quillspring
