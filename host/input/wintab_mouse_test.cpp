/*
 * Tests the absolute-coordinate rounding, the SendInput flags and the press, release and tracking
 * rules of WintabMouseState, building samples with the fake environment's Pen and Finger helpers.
 */
#include "host/input/wintab_mouse.h"

#include <gtest/gtest.h>

#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::Finger;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

TEST(WintabMouse, AbsoluteCoordinatesLandOnTheirPixel) {
    // The system maps an absolute value a back to floor(a * width / 65536).
    for (int32_t p : {0, 1, 639, 1279}) {
        const uint16_t a = ToAbsolute(p, 0, 1280);
        EXPECT_EQ(static_cast<int32_t>(a) * 1280 / 65536, p) << p;
    }
    // 65536 / 1280 = 51.2, rounded up to 52; 1279 gives 65484.8, rounded up to 65485.
    EXPECT_EQ(ToAbsolute(1, 0, 1280), 52);
    EXPECT_EQ(ToAbsolute(1279, 0, 1280), 65485);
    EXPECT_EQ(ToAbsolute(5000, 0, 1280), 65535);  // past the edge: capped
    EXPECT_EQ(ToAbsolute(-1921, -1920, 3840), 0); // left of the origin
    // Offset 1920 of 3840 is exactly half, so the result is 32768 with no rounding.
    EXPECT_EQ(ToAbsolute(0, -1920, 3840), 32768);
    EXPECT_EQ(ToAbsolute(10, 0, 0), 0);
    // 0xC001 is move, virtual desk and absolute; each button adds its own down or up bit.
    EXPECT_EQ(MouseEventFlags({0, 0, kMouseActionMove, 0}), 0xC001u);
    EXPECT_EQ(MouseEventFlags({0, 0, kMouseActionDown, 0}), 0xC003u);
    EXPECT_EQ(MouseEventFlags({0, 0, kMouseActionUp, 0}), 0xC005u);
    EXPECT_EQ(MouseEventFlags({0, 0, kMouseActionDown, 1}), 0xC009u);
    EXPECT_EQ(MouseEventFlags({0, 0, kMouseActionUp, 1}), 0xC011u);
}

class MouseStrokes : public ::testing::Test {
protected:
    MouseStrokes() {
        // Target and desktop coincide, so a pen pixel maps straight onto the desktop.
        mouse_.target_rect = {0, 0, 1280, 1024};
        mouse_.virtual_screen_rect = {0, 0, 1280, 1024};
    }
    // The actions of one sample, "m" move, "D"/"U" left, "R"/"r" right down/up.
    std::string Actions(std::vector<PointerRecord> pointers) {
        return Text(mouse_.Build({0, std::move(pointers)}));
    }
    static std::string Text(const std::vector<WintabMouseEvent>& events) {
        std::string text;
        for (const auto& e : events) {
            text += e.action == kMouseActionMove   ? "m"
                    : e.action == kMouseActionDown ? (e.right ? "R" : "D")
                                                   : (e.right ? "r" : "U");
        }
        return text;
    }

    WintabMouseState mouse_;
};

TEST_F(MouseStrokes, TipIsTheLeftButtonAndBarrelTheRight) {
    constexpr uint8_t kBarrel = kPointerFlagBarrel;
    EXPECT_EQ(Actions({Pen(kHover, 100, 100)}), "m");
    EXPECT_EQ(Actions({Pen(kHover, 100, 100)}), ""); // same place: not sent again
    // The barrel rising while the tip is up is a new press, and it goes to the right button.
    EXPECT_EQ(Actions({Pen(kHover | kBarrel, 100, 100)}), "R");
    EXPECT_EQ(Actions({Pen(kHover | kBarrel, 200, 100)}), "m");
    EXPECT_EQ(Actions({Pen(kHover, 200, 100)}), "r");
    EXPECT_EQ(Actions({Pen(kTouch, 300, 100)}), "D");
    // The tip already holds the left button, so the barrel adds no press and only the move goes
    // out.
    EXPECT_EQ(Actions({Pen(kTouch | kBarrel, 400, 100)}), "m");
    EXPECT_EQ(Actions({Pen(kHover | kBarrel, 400, 100)}), "U"); // a left press ends with the tip
    // The barrel was already held, so it is no new press, and the position did not change.
    EXPECT_EQ(Actions({Pen(kHover | kBarrel, 400, 100)}), "");
}

TEST_F(MouseStrokes, LeavingRangeWithAButtonHeldGivesOneUpAtTheLastPosition) {
    (void)Actions({Pen(kTouch, 1000, 2000)});
    // An empty sample has no pen, so Build falls back to Release.
    const auto events = mouse_.Build({0, {}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, kMouseActionUp);
    EXPECT_EQ(events[0].x, ToAbsolute(ToPixel(1000, 1280), 0, 1280));
    // Nothing is held any more: there is no second up, and Release alone also gives nothing.
    EXPECT_EQ(Actions({}), "");
    EXPECT_TRUE(mouse_.Release().empty());
}

TEST_F(MouseStrokes, FollowsTheTrackedPenAndMovesAfterAFingerWasSeen) {
    (void)Actions({Pen(kHover, 500, 500, 4)});
    // Another pen coming into range does not take over while pen 4 is tracked.
    EXPECT_EQ(Actions({Pen(kHover, 9000, 9000, 5), Pen(kHover, 500, 500, 4)}), "");
    // With the emitted flag cleared, the same position goes out again; the finger in the sample is
    // skipped.
    mouse_.ForgetEmitted();
    EXPECT_EQ(Actions({Pen(kHover, 500, 500, 4), Finger(1, kTouch)}), "m");
}

TEST_F(MouseStrokes, MapsIntoTheTargetOnTheVirtualDesktop) {
    mouse_.target_rect = {1920, 0, 1280, 1024};
    mouse_.virtual_screen_rect = {0, 0, 3200, 1080};
    // x 0 and y 65535 are the target's left and bottom edges. The checks map the result back to
    // desktop column 1920 and row 1023, inside the target rather than at the desktop's own bottom
    // edge.
    const auto events = mouse_.Build({0, {Pen(kHover, 0, 65535)}});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(events[0].x) * 3200 / 65536, 1920);
    EXPECT_EQ(static_cast<int32_t>(events[0].y) * 1080 / 65536, 1023);
}

} // namespace
} // namespace quillspring
