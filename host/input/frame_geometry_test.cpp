/*
 * Tests the content-rectangle arithmetic and the injection-target rules against a
 * `FakeStylusWorld`. Each `TargetRules` test fills `world_.paths` and the displays by name.
 * `Choose` then rebuilds the environment from the world, so changes to `world_` between calls take
 * effect. `ScopedLogCapture` lets the tests check the lines the verbose rules log.
 */
#include "host/input/frame_geometry.h"

#include <gtest/gtest.h>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::FakeStylusWorld;

// One table row: the inputs to `ComputeContentRect`, the rect it must return within 1e-6, and
// whether `IsIdentityRect` must accept it.
struct ContentCase {
    const char* name;
    uint32_t src_w, src_h, frame_w, frame_h, scaling;
    NormalizedRect expected;
    bool identity;
};

TEST(FrameGeometry, ContentRectangleOfEachScaling) {
    // Rows with {} expect the default identity {0, 0, 1, 1}; the portrait row follows from s =
    // 0.5625, h = 0.31640625, y0 = 0.341796875.
    const ContentCase cases[] = {
        {"portrait frame, aspect fit",
         1920,
         1080,
         1080,
         1920,
         4,
         {0.0f, 0.341796875f, 1.0f, 0.31640625f},
         false},
        {"same size", 1920, 1080, 1920, 1080, 4, {}, true},
        {"identity scaling", 1920, 1080, 1280, 1024, 1, {}, true},
        {"stretched", 1920, 1080, 1280, 1024, 3, {}, true},
        {"zero source", 0, 1080, 1280, 1024, 4, {}, true},
        {"centred, smaller source", 960, 540, 1920, 1080, 2, {0.25f, 0.25f, 0.5f, 0.5f}, false},
        // A larger source centred in the frame reaches past it on both sides: never the identity.
        {"centred, larger source",
         2560,
         1440,
         1920,
         1080,
         2,
         {-1.0f / 6, -1.0f / 6, 4.0f / 3, 4.0f / 3},
         false},
    };
    for (const ContentCase& c : cases) {
        const NormalizedRect rect =
            ComputeContentRect(c.src_w, c.src_h, c.frame_w, c.frame_h, c.scaling);
        EXPECT_NEAR(rect.x0, c.expected.x0, 1e-6) << c.name;
        EXPECT_NEAR(rect.y0, c.expected.y0, 1e-6) << c.name;
        EXPECT_NEAR(rect.w, c.expected.w, 1e-6) << c.name;
        EXPECT_NEAR(rect.h, c.expected.h, 1e-6) << c.name;
        EXPECT_EQ(IsIdentityRect(rect), c.identity) << c.name;
    }
}

TEST(FrameGeometry, RemappingThroughTheBarsCentresAndClamps) {
    // The portrait rect: content spans y from about 0.342 to 0.658 of the frame and all of x.
    const NormalizedRect portrait = ComputeContentRect(1920, 1080, 1080, 1920, 4);
    // 0x8000 is near the middle of both frame and content, so it maps back to itself within one
    // step of rounding.
    EXPECT_NEAR(RemapThroughContentRect(0x8000, portrait.y0, portrait.h), 0x8000, 1);
    EXPECT_EQ(RemapThroughContentRect(1000, portrait.y0, portrait.h), 0);      // top bar
    EXPECT_EQ(RemapThroughContentRect(64000, portrait.y0, portrait.h), 65535); // bottom bar
    // x has origin 0 and extent 1, so values pass through unchanged.
    EXPECT_EQ(RemapThroughContentRect(12345, portrait.x0, portrait.w), 12345);
    EXPECT_EQ(RemapThroughContentRect(12345, 0.0f, 0.0f), 0);
    const InputBatch remapped =
        RemapBatch(testing::BatchOf({{testing::Pen(testing::kTouch, 0x8000, 1000)}}), portrait);
    EXPECT_EQ(remapped.samples[0].pointers[0].x, 0x8000);
    EXPECT_EQ(remapped.samples[0].pointers[0].y, 0);
}

class TargetRules : public ::testing::Test {
protected:
    TargetRules() {
        // Current desktop positions by device name; the rect rules read these, so DISPLAY3's
        // (2560,-200) is what the own-display rule reports.
        world_.displays_by_name["\\\\.\\DISPLAY1"] = {0, 0, 2560, 1440};
        world_.displays_by_name["\\\\.\\DISPLAY3"] = {2560, -200, 1280, 720};
        world_.displays_by_name["\\\\.\\DISPLAY4"] = {-1920, 0, 1920, 1080};
    }
    // A virtual-family path for member; frame size equals the source and scaling is 1, so its
    // content rect is the identity.
    DisplayPathRecord Path(uint32_t member, uint32_t source_id, const char* name,
                           DisplayRect source) {
        DisplayPathRecord path;
        path.target_container = VirtualContainerIdFamily::Member(member);
        path.source_id = source_id;
        path.source_name = name;
        path.source = source;
        path.frame_width = static_cast<uint32_t>(source.width);
        path.frame_height = static_cast<uint32_t>(source.height);
        path.scaling = 1;
        return path;
    }
    TargetChoice Choose(const std::string& inject_display, std::optional<Guid> target) {
        // Rebuilt on every call so paths set after construction are seen; label "USB" and verbose
        // true make every rule log.
        env_ = world_.Environment();
        return ChooseInjectionRect(env_.displays, inject_display, target, "USB", true);
    }

    FakeStylusWorld world_;
    StylusEnvironment env_;
};

TEST_F(TargetRules, EachRuleInItsOrder) {
    ScopedLogCapture log;
    const Guid own = VirtualContainerIdFamily::Member(1);
    // No container id, so `FindDisplayPath` never picks it, but it still takes part in the mirror
    // count.
    DisplayPathRecord physical;
    physical.source_id = 0;
    physical.source_name = "\\\\.\\DISPLAY1";
    physical.source = DisplayRect{0, 0, 2560, 1440};
    world_.paths = {physical, Path(0, 3, "\\\\.\\DISPLAY4", {-1920, 0, 1920, 1080}),
                    Path(1, 2, "\\\\.\\DISPLAY3", {2560, -200, 1280, 720})};

    // DISPLAY1 exists, so the forced rule wins even though own is set, and `own_target` stays
    // false.
    TargetChoice choice = Choose("\\\\.\\DISPLAY1", own);
    EXPECT_EQ(choice.rect.width, 2560);
    EXPECT_FALSE(choice.own_target);
    EXPECT_TRUE(log.Contains("[bridge] stylus[USB]: QUILLSPRING_INJECT_DISPLAY=\\\\.\\DISPLAY1 "
                             "forced @ (0,0) 2560x1440\n"));

    // DISPLAY9 is unknown, so the rules fall through. Member 1's source 2 matches no other path by
    // id or rect, so there is no mirror, and the own rule yields DISPLAY3.
    choice = Choose("\\\\.\\DISPLAY9", own);
    EXPECT_TRUE(log.Contains("QUILLSPRING_INJECT_DISPLAY=\\\\.\\DISPLAY9 not found; auto-picking"));
    EXPECT_TRUE(choice.own_target);
    EXPECT_EQ(choice.rect.x, 2560);
    EXPECT_EQ(choice.rect.y, -200);

    // With no target the duplicate rule examines member 0 (source 3) and finds no mirror, so the
    // first virtual display gives x = -1920.
    choice = Choose("", std::nullopt); // no DisplayId yet: the first virtual display
    EXPECT_FALSE(choice.own_target);
    EXPECT_EQ(choice.rect.x, -1920);

    // Only the physical path remains and no rule before the last finds a virtual path, so the rect
    // falls to the fake virtual screen, expected 1280 wide.
    world_.paths = {physical};
    choice = Choose("", own);
    EXPECT_FALSE(choice.own_target);
    EXPECT_EQ(choice.rect.width, 1280);
    EXPECT_TRUE(log.Contains("quillspring display rect not found; mapping to virtual screen"));
}

TEST_F(TargetRules, AMirroredDisplayTakesTheDesktopSourceItMirrors) {
    ScopedLogCapture log;
    const Guid own = VirtualContainerIdFamily::Member(0);
    DisplayPathRecord panel;
    panel.source_id = 0;
    panel.source_name = "\\\\.\\DISPLAY1";
    panel.source = DisplayRect{0, 0, 2560, 1440};
    // The virtual path shares adapter 0 and source 0 with the panel, giving one mirror, so its
    // source rect {0,0,2560,1440} is returned with `own_target` set.
    world_.paths = {panel, Path(0, 0, "\\\\.\\DISPLAY1", {0, 0, 2560, 1440})};
    const TargetChoice choice = Choose("", own);
    EXPECT_TRUE(choice.own_target);
    EXPECT_EQ(choice.rect.width, 2560);
    EXPECT_TRUE(log.Contains("DUPLICATE topology — arming to the clone SOURCE (desktop) rect "
                             "(0,0) 2560x1440 instead of our monitor's own rect"));
}

TEST_F(TargetRules, FrameGeometryFollowsTheSessionPathOrTheFirstVirtualOne) {
    // Member 2 streams a landscape source into a portrait frame with aspect fit, giving the same
    // portrait content rect as the first test.
    DisplayPathRecord mirrored = Path(2, 1, "\\\\.\\DISPLAY2", {0, 0, 1920, 1080});
    mirrored.frame_width = 1080;
    mirrored.frame_height = 1920;
    mirrored.scaling = 4;
    world_.paths = {Path(0, 0, "\\\\.\\DISPLAY3", {0, 0, 1280, 720}), mirrored};
    env_ = world_.Environment();
    const auto own = QueryFrameGeometry(env_.displays, VirtualContainerIdFamily::Member(2));
    ASSERT_TRUE(own);
    EXPECT_NEAR(own->content.h, 0.31640625f, 1e-6);
    // No target picks member 0, the first virtual path, whose frame equals its source, so the
    // content is the identity.
    const auto first = QueryFrameGeometry(env_.displays, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(IsIdentityRect(first->content));
    // No path has member 5, so there is no geometry at all.
    EXPECT_FALSE(QueryFrameGeometry(env_.displays, VirtualContainerIdFamily::Member(5)));
}

} // namespace
} // namespace quillspring
