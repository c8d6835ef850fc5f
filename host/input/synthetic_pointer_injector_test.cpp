/*
 * Drives the injector against FakeStylusWorld. The fake's journal records each create, inject and
 * destroy as a text line, and its now field is the injector's clock. Make builds an injector over
 * a 1920x1080 rect at (0,0) labelled WiFi, so the tests check call order, teardown, rate limiting
 * and origin handling through journal lines and log text.
 */
#include "host/input/synthetic_pointer_injector.h"

#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::FakeStylusWorld;
using testing::Finger;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

class InjectorTest : public ::testing::Test {
protected:
    SyntheticPointerInjector Make(InputCaps caps = {7, 65535, 2}) {
        return SyntheticPointerInjector(devices_, {0, 0, 1920, 1080}, caps, "WiFi",
                                        [this] { return world_.now; });
    }

    FakeStylusWorld world_;
    StylusEnvironment env_ = world_.Environment();
    // Declared after env_, so it binds to pointers that already exist.
    const SyntheticPointerDevices& devices_ = env_.pointers;
};

TEST_F(InjectorTest, PenFramesGoOneByOneAndFingersTogetherOnDevicesMadeOnFirstUse) {
    ScopedLogCapture log;
    SyntheticPointerInjector injector = Make({7, 65535, 0});
    const InjectOutcome outcome = injector.InjectFrame(
        {0, {Pen(kTouch, 0, 0, 1), Pen(kHover, 0, 0, 2), Finger(3, kTouch), Finger(4, kTouch)}});
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(world_.journal,
              (std::vector<std::string>{"create pen 1", "inject pen 12006", "inject pen 22002",
                                        "create touch 10", "inject touch 12006 10006"}));
    // The log describes the sample's last frame, a finger, which is why it shows pen=0.
    EXPECT_TRUE(log.Contains("[bridge] stylus[WiFi]: first inject pixel (960,540) [abs (960,540), "
                             "origin (0,0)] pen=0 flags=0x10006 into rect (0,0) 1920x1080\n"));
}

TEST_F(InjectorTest, DestructionRemovesDevicesWithoutReleaseFrames) {
    {
        SyntheticPointerInjector injector = Make();
        (void)injector.InjectFrame({0, {Pen(kTouch), Finger(3, kTouch)}});
        // Clearing here leaves only what the destructor does in the journal: two destroys and no
        // injects.
        world_.journal.clear();
    }
    EXPECT_EQ(world_.journal, (std::vector<std::string>{"destroy device 1", "destroy device 2"}));
}

TEST_F(InjectorTest, AFailingCreateIsNeitherRecreatedNorLoggedEverySample) {
    ScopedLogCapture log;
    // Each step of 1500 ms is past the 1000 ms window, yet nothing is recreated because no device
    // ever existed.
    world_.create_error = 120;
    SyntheticPointerInjector injector = Make();
    for (int i = 0; i < 5; ++i) {
        const InjectOutcome outcome = injector.InjectFrame({0, {Pen(kTouch), Finger(3, kTouch)}});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 120u);
        world_.now += 1500;
    }
    EXPECT_EQ(injector.recreations(), 0u);
    EXPECT_FALSE(log.Contains("recreated"));
    EXPECT_TRUE(world_.Lines("inject").empty());
    // Nothing reached Windows, so once creation works the pen starts with a down frame.
    world_.create_error = 0;
    world_.journal.clear();
    EXPECT_TRUE(injector.InjectFrame({0, {Pen(kTouch)}}).ok);
    // The tracker was reset after each failed creation, so the pen comes back as a new contact.
    EXPECT_EQ(world_.Lines("inject"), std::vector<std::string>{"inject pen 12006"});
}

TEST_F(InjectorTest, FailingInjectionRecreatesAtMostOnceASecondAndReturnsItsOwnError) {
    ScopedLogCapture log;
    SyntheticPointerInjector injector = Make();
    world_.inject_error = 87;
    // Creations happen at 0, 400, 1600 and 2800 ms, each the first sample after a teardown.
    for (int i = 0; i < 8; ++i) { // 0, 400 ... 2800 ms
        const InjectOutcome outcome = injector.InjectFrame({0, {Pen(kTouch)}});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error, 87u);
        world_.now += 400;
    }
    EXPECT_EQ(injector.recreations(), 3u); // at 0, 1200 and 2400 ms
    EXPECT_TRUE(log.Contains("[bridge] stylus[WiFi]: inject failed (GetLastError=87) — synthetic "
                             "pen/touch devices recreated (#3)\n"));
    EXPECT_EQ(world_.Lines("create pen").size(), 4u);
}

TEST_F(InjectorTest, AnEmptySampleLiftsEveryContact) {
    SyntheticPointerInjector injector = Make();
    (void)injector.InjectFrame({0, {Pen(kTouch), Finger(3, kTouch), Finger(4, kTouch)}});
    world_.journal.clear();
    // An empty sample makes the tracker release every contact: the pen in its own call and both
    // fingers together.
    EXPECT_TRUE(injector.InjectFrames(InputBatch{{InputSample{}}}).ok);
    EXPECT_EQ(world_.Lines("inject"),
              (std::vector<std::string>{"inject pen 42000", "inject touch 42000 40000"}));
}

TEST_F(InjectorTest, FramesAreRelativeToTheScreenOriginReadForEachSample) {
    SyntheticPointerInjector injector(devices_, {-1280, 0, 1280, 1024}, {7, 65535, 1}, "USB",
                                      [this] { return world_.now; });
    // The rect starts at the origin, so a pen at the rect's corner lands on pixel 0.
    world_.screen = {-1280, 0, 144, 144};
    ASSERT_TRUE(injector.InjectFrame({0, {Pen(kHover, 0, 0)}}).ok);
    EXPECT_EQ(world_.injected.back()[0].pixel_x, 0);
    EXPECT_EQ(world_.injected.back()[0].himetric_x, 0);
    world_.screen = {-2560, 0, 144, 144}; // a third monitor came in on the left
    ASSERT_TRUE(injector.InjectFrame({0, {Pen(kHover, 0, 0)}}).ok);
    // The same rect now lies 1280 px right of the origin. At 144 DPI the truncated HIMETRIC
    // quotient is 22577, and one more is expected, giving 22578.
    EXPECT_EQ(world_.injected.back()[0].pixel_x, 1280);
    EXPECT_EQ(world_.injected.back()[0].himetric_x, 1280 * 2540 / 144 + 1);
}

} // namespace
} // namespace quillspring
