/*
 * Checks the conversion helpers against worked numbers, then drives PointerTracker through
 * successive Build calls. Each test owns a fresh tracker, and its remembered contacts carry from
 * one sample to the next. The tests pin the pen's hover, down, up and out-of-range transitions,
 * which finger is primary, where vanished or hovering fingers lift, the cap on reported fingers,
 * and the rule that a repeated id in one sample is taken once. Samples come from the fake
 * environment's Pen(flags, x, y, id) and Finger(id, flags, x, y) helpers.
 */
#include "host/input/pointer_frames.h"

#include <gtest/gtest.h>

#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::Finger;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

// A hovering pointer is in range without contact; kContact adds in-contact for a pointer that is
// down.
constexpr uint32_t kHoverFrame = kPointerFrameInRange;
constexpr uint32_t kContact = kPointerFrameInRange | kPointerFrameInContact;

// One ToPixel case: device coordinate v, pixel count n, expected pixel.
struct PixelCase {
    uint16_t v;
    int32_t n;
    int32_t pixel;
};

TEST(PointerConversions, ToPixelRoundsToTheNearestPixelAndSurvivesWideDesktops) {
    // 65535 lands on the last pixel, n - 1, not on n. 32768 of 1920 is 32768 × 1919 / 65535 ≈
    // 959.5, so 960. 65535 × 61439 is past the 32-bit range, so the wide cases hold only if the
    // product is formed wide enough.
    constexpr PixelCase cases[] = {
        {65535, 1920, 1919}, {0, 1920, 0},          {32768, 1920, 960},     {65535, 1, 0},
        {65535, 0, 0},       {65535, 61440, 61439}, {32768, 100000, 50000},
    };
    for (const PixelCase& c : cases) {
        EXPECT_EQ(ToPixel(c.v, c.n), c.pixel) << c.v << " of " << c.n;
    }
}

TEST(PointerConversions, DegreesPressureAndHimetric) {
    EXPECT_EQ(TiltDegrees(-4550), -46); // half away from zero
    EXPECT_EQ(TiltDegrees(4550), 46);
    EXPECT_EQ(TiltDegrees(9100), 90); // clamped
    EXPECT_EQ(TiltDegrees(-32768), -90);
    // 35950 is 359.5°, which rounds to 360 and wraps to 0; 35949 rounds down to 359.
    EXPECT_EQ(RotationDegrees(35950), 0u);
    EXPECT_EQ(RotationDegrees(35949), 359u);
    EXPECT_EQ(RotationDegrees(9000), 90u);
    EXPECT_EQ(PenPressure(65535), 1024u);
    EXPECT_EQ(PenPressure(0), 0u);
    EXPECT_EQ(PenPressure(1023), 16u); // passed through, not scaled by pressureMax
    // The right edge of 1920 pixels at 96 dpi is 1919 px, 50773.5 HIMETRIC; at 144 dpi two
    // thirds of that.
    EXPECT_EQ(ToHimetric(65535, 0, 1920, 0, 96), 50774);
    // 1919 × 2540 / 144 is exactly 33849.
    EXPECT_EQ(ToHimetric(65535, 0, 1920, 0, 144), 33849);
    // Pixel 0 of a rectangle that starts at the virtual-screen origin is HIMETRIC 0, even at a
    // negative origin.
    EXPECT_EQ(ToHimetric(0, -1920, 1920, -1920, 96), 0);
    EXPECT_EQ(ToHimetric(0, 0, 1920, -1920, 96), 50800); // 1920 px right of the origin
    // A DPI of 0 is treated as 96.
    EXPECT_EQ(ToHimetric(100, 0, 1920, 0, 0), ToHimetric(100, 0, 1920, 0, 96));
    // Axis mask 3 gives pressure and tilt; 7 adds rotation.
    EXPECT_EQ(PenMaskFor(7), kPenMaskPressure | kPenMaskTilt | kPenMaskRotation);
    EXPECT_EQ(PenMaskFor(3), kPenMaskPressure | kPenMaskTilt);
    // 0 and anything above 10 both give 10.
    EXPECT_EQ(TouchContactsFor(0), 10u);
    EXPECT_EQ(TouchContactsFor(3), 3u);
    EXPECT_EQ(TouchContactsFor(20), 10u);
}

// Pixels are measured from the virtual-screen origin, not from the target rectangle.
TEST(PointerTracker, PixelsAreRelativeToANegativeVirtualScreenOrigin) {
    PointerTracker tracker(10);
    // The target is the monitor left of the primary one; the virtual screen starts at -1920.
    const FrameMapping mapping{{-1920, 0, 1920, 1080}, -1920, -200, 96, 96, 0};
    // x at the left edge, y at the bottom edge of the device range.
    const auto frames = tracker.Build({0, {Pen(kHover, 0, 65535)}}, mapping);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixel_x, 0);
    EXPECT_EQ(frames[0].pixel_y, 1279); // 1079 + 200
    const auto right = tracker.Build({0, {Pen(kHover, 65535, 0)}}, mapping);
    EXPECT_EQ(right[0].pixel_x, 1919);
    EXPECT_EQ(right[0].pixel_y, 200);
}

// A tracker with one touch contact: pens never count against the touch limit.
TEST(PointerTracker, PenHoverDownHoverAbsentIsTheTransitionTable) {
    PointerTracker tracker(1);
    const FrameMapping mapping{{0, 0, 1920, 1080}};
    struct Step {
        std::vector<PointerRecord> pointers;
        uint32_t flags;
    };
    const Step steps[] = {
        {{Pen(kHover)}, kPointerFrameUpdate | kHoverFrame},
        {{Pen(kTouch)}, kPointerFrameDown | kContact},
        {{Pen(kTouch)}, kPointerFrameUpdate | kContact},
        {{Pen(kHover)}, kPointerFrameUp | kHoverFrame},
        {{}, kPointerFrameUpdate}, // dropped while hovering: out of range
    };
    for (const Step& step : steps) {
        const auto frames = tracker.Build({0, step.pointers}, mapping);
        ASSERT_EQ(frames.size(), 1u);
        // A lone pen carries the primary flag on every frame, including the out-of-range one.
        EXPECT_EQ(frames[0].pointer_flags, step.flags | kPointerFramePrimary);
        EXPECT_TRUE(frames[0].is_pen);
    }
    // Once out of range the pen is forgotten, so an empty sample yields no frame.
    EXPECT_EQ(tracker.tracked(), 0u);
    EXPECT_TRUE(tracker.Build({0, {}}, mapping).empty());
}

TEST(PointerTracker, EraserAndBarrelBecomePenFlags) {
    PointerTracker tracker(1);
    PointerRecord eraser = Pen(kTouch | kPointerFlagBarrel);
    eraser.tool = kPointerToolEraser;
    // The fourth argument gives this pen a distinct id, so it isn't dropped as a repeat within the
    // sample.
    PointerRecord inverted = Pen(kHover | kPointerFlagInverted, 0, 0, 1);
    const auto frames = tracker.Build({0, {eraser, inverted}}, {{0, 0, 100, 100}});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].pen_flags, kPenFrameBarrel | kPenFrameEraser);
    EXPECT_EQ(frames[1].pen_flags, kPenFrameEraser);
}

TEST(PointerTracker, FingersLiftWhenHoveringOrDroppedAndKeepTheirLastPosition) {
    PointerTracker tracker(10);
    // 1001 pixels make the device maximum land on pixel 1000.
    const FrameMapping mapping{{0, 0, 1001, 1001}};
    auto frames =
        tracker.Build({0, {Finger(1, kTouch, 0, 0), Finger(2, kTouch, 65535, 65535)}}, mapping);
    ASSERT_EQ(frames.size(), 2u);
    // A finger "in range" but not down counts as absent; one not reported at all is lifted where
    // it was last seen.
    frames = tracker.Build({0, {Finger(1, kHover, 500, 500)}}, mapping);
    ASSERT_EQ(frames.size(), 2u);
    // Finger 1 comes first because frames follow sample order, and dropped pointers come after.
    EXPECT_EQ(frames[0].pointer_flags, kPointerFrameUp | kPointerFramePrimary);
    EXPECT_EQ(frames[1].id, 2);
    EXPECT_EQ(frames[1].pointer_flags, kPointerFrameUp);
    EXPECT_EQ(frames[1].pixel_x, 1000);
    EXPECT_EQ(frames[1].pixel_y, 1000);
    // The lifting frame reports no pressure.
    EXPECT_EQ(frames[1].pressure, 0u);
    EXPECT_EQ(tracker.tracked(), 0u);
}

TEST(PointerTracker, FirstFingerDownIsPrimaryUntilItLiftsAndNoneAfterUntilAllLift) {
    PointerTracker tracker(10);
    const FrameMapping mapping{{0, 0, 100, 100}};
    auto primary = [](const std::vector<PointerFrame>& frames, uint8_t id) {
        for (const auto& f : frames) {
            if (f.id == id) return (f.pointer_flags & kPointerFramePrimary) != 0;
        }
        ADD_FAILURE() << "no frame for " << int(id);
        return false;
    };
    auto frames = tracker.Build({0, {Finger(4, kTouch), Finger(5, kTouch)}}, mapping);
    EXPECT_TRUE(primary(frames, 4));
    EXPECT_FALSE(primary(frames, 5));
    // The lifting finger keeps the primary flag on its up frame, and only afterwards is there no
    // primary id.
    frames = tracker.Build({0, {Finger(5, kTouch)}}, mapping); // 4 lifts
    EXPECT_TRUE(primary(frames, 4));
    EXPECT_FALSE(primary(frames, 5));
    EXPECT_EQ(tracker.primary_touch_id(), -1);
    // A new finger doesn't become primary while an earlier finger is still down.
    frames = tracker.Build({0, {Finger(5, kTouch), Finger(6, kTouch)}}, mapping);
    EXPECT_FALSE(primary(frames, 6)); // 5 was still down
    // The empty sample lifts fingers 5 and 6, so the next down starts afresh.
    frames = tracker.Build({0, {}}, mapping);
    frames = tracker.Build({0, {Finger(6, kTouch)}}, mapping);
    // With no finger down, the next finger down is primary again.
    EXPECT_TRUE(primary(frames, 6));
}

// One touch contact: finger 2 finds it taken and is left out, while the pen is unaffected.
TEST(PointerTracker, NeverReportsMoreFingersThanTheTouchDeviceHolds) {
    PointerTracker tracker(1);
    const FrameMapping mapping{{0, 0, 100, 100}};
    auto frames =
        tracker.Build({0, {Finger(1, kTouch), Finger(2, kTouch), Pen(kHover, 0, 0, 9)}}, mapping);
    ASSERT_EQ(frames.size(), 2u); // finger 1 and the pen; finger 2 waits
    EXPECT_EQ(frames[0].id, 1);
    EXPECT_EQ(frames[1].id, 9);
    EXPECT_TRUE(tracker.fingers_dropped());
    tracker.clear_fingers_dropped();
    // Finger 1 lifts: its slot is still taken for the lifting frame...
    frames = tracker.Build({0, {Finger(2, kTouch)}}, mapping);
    // Both finger 2 and the pen are absent from this sample, so the pen goes out of range and
    // finger 2 still waits.
    ASSERT_EQ(frames.size(), 2u); // finger 1 up and the pen out of range
    EXPECT_EQ(frames[0].id, 1);
    EXPECT_EQ(frames[0].pointer_flags, kPointerFrameUp | kPointerFramePrimary);
    EXPECT_EQ(frames[1].id, 9);
    // ... and finger 2 takes it in the next.
    frames = tracker.Build({0, {Finger(2, kTouch)}}, mapping);
    ASSERT_EQ(frames.size(), 1u);
    // Finger 2 now arrives as a new down, and it is primary because no other finger is down.
    EXPECT_EQ(frames[0].pointer_flags, kPointerFrameDown | kContact | kPointerFramePrimary);
}

TEST(PointerTracker, ARepeatedIdInOneSampleIsTakenOnce) {
    PointerTracker tracker(10);
    const auto frames = tracker.Build(
        {0, {Finger(3, kTouch, 10, 10), Finger(3, kTouch, 60000, 60000)}}, {{0, 0, 100, 100}});
    ASSERT_EQ(frames.size(), 1u);
    // 10 of 100 pixels gives 0, and 60000 would give about 91, so the first record of the id wins.
    EXPECT_EQ(frames[0].pixel_x, 0);
}

} // namespace
} // namespace quillspring
