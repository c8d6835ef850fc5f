/*
 * Tests PenRouteChooser against a fake stylus world whose pid under the pen, marker answers, clock
 * and probe count the tests set directly. The fixture sends each choice one batch with one pen
 * pointer over a 1280 by 1024 rectangle at the origin. The tests trace route changes across hover
 * and touch, the refusals for the host's window, no window and auto off, the 250 ms cache edge,
 * and the one-time elevated notice.
 */
#include "host/input/pen_route.h"

#include <gtest/gtest.h>

#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::BatchOf;
using testing::FakeStylusWorld;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

class PenRoute : public ::testing::Test {
protected:
    // Every call goes to the fixture's one chooser, so tip and cache state carry over within a
    // test.
    RouteDecision Choose(uint8_t flags, bool auto_route = true) {
        return chooser_.Choose(BatchOf({{Pen(flags)}}), auto_route, {0, 0, 1280, 1024},
                               env_.windows, world_.now);
    }

    FakeStylusWorld world_;
    // Declared after world_, so it is initialised from an already built world.
    StylusEnvironment env_ = world_.Environment();
    PenRouteChooser chooser_;
};

TEST_F(PenRoute, MarkerNameCarriesThePidInDecimal) {
    EXPECT_EQ(WintabClientEventName(4242), L"Local\\QuillSpringWintabClient.4242");
}

TEST_F(PenRoute, TheRouteChangesOnlyWhileTheTipIsUp) {
    world_.markers[500] = MarkerProbe::Opened;
    world_.pid_under_pen = 500;
    RouteDecision d = Choose(kHover);
    EXPECT_TRUE(d.wintab);
    EXPECT_EQ(d.change, RouteChange::ToWintab);
    EXPECT_EQ(chooser_.last_pen_pid(), 500u);
    d = Choose(kTouch);
    EXPECT_EQ(d.change, RouteChange::None);
    world_.pid_under_pen = 600; // a plain window, mid-stroke
    world_.now += 1000;
    // This batch and the next start with the tip down from the call before, so pid 600 is never
    // consulted and the route stays Wintab; the hover batch only records the tip as up.
    EXPECT_TRUE(Choose(kTouch).wintab);
    EXPECT_TRUE(Choose(kHover).wintab); // the tip lifted only at the end of this batch
    // Now the batch starts with the tip up, and pid 600 has no marker, so the route turns to Ink.
    d = Choose(kHover);
    EXPECT_FALSE(d.wintab);
    EXPECT_EQ(d.change, RouteChange::ToInk);
}

TEST_F(PenRoute, NeverWintabForOwnWindowNoWindowOrWithAutoOff) {
    world_.markers[77] = MarkerProbe::Opened;
    world_.pid_under_pen = 77; // the host's own window
    EXPECT_FALSE(Choose(kHover).wintab);
    world_.pid_under_pen = 0;
    EXPECT_FALSE(Choose(kHover).wintab);
    world_.markers[500] = MarkerProbe::Opened;
    world_.pid_under_pen = 500;
    EXPECT_FALSE(Choose(kHover, false).wintab);
    // Own pid, pid 0 and auto off all return before the marker probe.
    EXPECT_EQ(world_.marker_probes, 0);
}

TEST_F(PenRoute, MarkerAnswersAreCachedFor250Ms) {
    world_.pid_under_pen = 500;
    EXPECT_FALSE(Choose(kHover).wintab);
    world_.markers[500] = MarkerProbe::Opened; // the app loads the library
    world_.now += 249;
    // 249 ms after the first probe the cached false still stands; one more millisecond expires it.
    EXPECT_FALSE(Choose(kHover).wintab);
    EXPECT_EQ(world_.marker_probes, 1);
    world_.now += 1;
    EXPECT_TRUE(Choose(kHover).wintab);
    EXPECT_EQ(world_.marker_probes, 2);
}

TEST_F(PenRoute, AnElevatedAppsMarkerStillMeansWintabAndIsNoticedOnce) {
    world_.markers[500] = MarkerProbe::AccessDenied;
    world_.markers[501] = MarkerProbe::AccessDenied;
    world_.pid_under_pen = 500;
    // Access denied still counts as a marker; only Absent means no Wintab.
    EXPECT_TRUE(Choose(kHover).wintab);
    EXPECT_EQ(chooser_.TakeElevatedNotice(), std::optional<uint32_t>(500));
    EXPECT_EQ(chooser_.TakeElevatedNotice(), std::nullopt);
    world_.pid_under_pen = 501;
    EXPECT_TRUE(Choose(kHover).wintab);
    // The notice fires once per chooser, so the second elevated app raises none.
    EXPECT_EQ(chooser_.TakeElevatedNotice(), std::nullopt);
}

} // namespace
} // namespace quillspring
