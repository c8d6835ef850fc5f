/*
 * Tests StylusSession against FakeStylusWorld, which supplies the environment, a settable clock
 * and a journal of text lines for each effect. Tests drive batches, caps and WatchdogTick by hand,
 * advancing world_.now. They then check the captured log lines and the order of journal entries.
 * OwnerTest runs one scenario with three ways for a holding device to let go.
 */
#include "host/input/stylus_session.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/input/testing/fake_stylus_environment.h"

namespace quillspring {
namespace {

using testing::BatchOf;
using testing::FakeStylusWorld;
using testing::Finger;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

// The journal lines that show a route being released, in order.
std::vector<std::string> ReleaseSteps(const std::vector<std::string>& journal) {
    std::vector<std::string> steps;
    // Keeps journal order; lines starting with "inject" or "destroy" match whatever follows.
    for (const std::string& line : journal) {
        if (line == "pen-out" || line == "mouse up" || line == "ring out-of-range" ||
            line == "ring detach" || line.rfind("inject", 0) == 0 ||
            line.rfind("destroy", 0) == 0) {
            steps.push_back(line);
        }
    }
    return steps;
}

class StylusTest : public ::testing::Test {
protected:
    // Sessions hold a reference to env_, so the fixture member must outlive them. A second Make
    // reassigns the same member from the same world.
    std::unique_ptr<StylusSession> Make(const char* label = "WiFi") {
        env_ = world_.Environment();
        return std::make_unique<StylusSession>(env_, label);
    }

    ScopedLogCapture log_;
    FakeStylusWorld world_;
    StylusEnvironment env_;
};

TEST(StylusRouteBits, BitsAndActivity) {
    // Worked values: defaults give 1+2+4+16 = 0x17; dropping pen_hid removes 2, giving 0x15;
    // wintab_mode on and stylus off give 4+8+16 = 0x1C.
    StylusSettings s;
    EXPECT_EQ(RouteBits(s), 0x17);
    s.pen_hid = false;
    EXPECT_EQ(RouteBits(s), 0x15);
    s.wintab_mode = true;
    s.stylus = false;
    EXPECT_EQ(RouteBits(s), 0x1C);
    // Only the last sample counts; a finger counts whatever its flags, a pen only in range.
    EXPECT_TRUE(ActivityOf(BatchOf({{Pen(0)}, {Pen(kHover)}})).pen_active);
    // The earlier touching sample is ignored because the last one is out of range.
    EXPECT_FALSE(ActivityOf(BatchOf({{Pen(kTouch)}, {Pen(0)}})).pen_active);
    EXPECT_TRUE(ActivityOf(BatchOf({{Finger(1, 0)}})).finger_present);
    EXPECT_FALSE(ActivityOf(BatchOf({})).finger_present);
}

TEST_F(StylusTest, FirstBatchArmsLogsAndInjectsThePen) {
    auto stylus = Make();
    // Two samples with one pen each give 2 samples / 2 pointers. Stats log on this first batch
    // because no stats tick exists yet.
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}, {Pen(kTouch)}}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: first Input batch — 2 samples / 2 pointers "
                              "(client->bridge pen path OK)\n"));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: injector armed @ (0,0) 1280x1024 "
                              "axisMask=0x07 (non-targeted first-quillspring-display rect)\n"));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: 2 samples injected so far\n"));
    EXPECT_EQ(world_.Lines("inject"),
              (std::vector<std::string>{"inject pen 22002", "inject pen 12006"}));
    EXPECT_TRUE(stylus->WatchdogRunning());
}

TEST_F(StylusTest, ACreationThatFailsIsLoggedOnceWithItsOwnError) {
    // Each batch is 1000 ms apart, so every one reaches the stats log. The creation failure
    // appears once because creation is not retried, while all three samples count as failed
    // injections.
    world_.create_error = 120;
    auto stylus = Make();
    for (int i = 0; i < 3; ++i) {
        stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
        world_.now += 1000;
    }
    const std::string text = log_.Text();
    const std::string line = "[bridge] stylus[WiFi]: CreateSyntheticPointerDevice FAILED, "
                             "GetLastError=120 (injection needs an interactive desktop";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
    EXPECT_EQ(text.find("recreated"), std::string::npos);
    EXPECT_TRUE(log_.Contains("3 samples injected so far, 3 inject failures (last "
                              "GetLastError=120)"));
}

TEST_F(StylusTest, CapsAreKeptWhileThePenIsOffAndUsedWhenItComesOn) {
    // With the stylus off, the first batch records bits 0x16, and nothing is injected or started.
    // Turning it on gives 0x17, and the arming then uses the caps sent while off.
    world_.settings.stylus = false;
    auto stylus = Make();
    stylus->HandleInputCaps({3, 1023, 4});
    stylus->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    EXPECT_TRUE(world_.Lines("inject").empty());
    EXPECT_FALSE(stylus->WatchdogRunning());
    world_.settings.stylus = true;
    stylus->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    EXPECT_TRUE(log_.Contains("route settings changed (0x16 -> 0x17)"));
    EXPECT_TRUE(log_.Contains("axisMask=0x03"));
    EXPECT_TRUE(world_.Journaled("create touch 4"));
}

TEST_F(StylusTest, TurningPenHidOffMidStrokeReleasesEveryRouteInOrder) {
    world_.with_pen_driver = true;
    world_.with_ring = true;
    auto stylus = Make();
    stylus->HandleInputCaps({7, 65535, 2});
    EXPECT_TRUE(world_.Journaled("ring arm pressureMax 65535"));
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch), Finger(1, kTouch)}}));
    // The pen went to the driver (a reporter exists from the first arming); the finger to touch.
    EXPECT_TRUE(log_.Contains("HID pen digitizer active (sub-pixel path, fake feed)"));
    EXPECT_TRUE(world_.Journaled("report in"));
    EXPECT_TRUE(world_.Lines("inject pen").empty());
    EXPECT_EQ(env_.owner->Holder(), stylus.get());
    world_.journal.clear();
    world_.settings.pen_hid = false;
    // No batch is needed: the tick sees 0x17 -> 0x15. The release order is driver pen-out, ring,
    // then touch lift, and the owner slot ends up empty.
    stylus->WatchdogTick();
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: route settings changed (0x17 -> 0x15) — "
                              "releasing every route\n"));
    EXPECT_EQ(ReleaseSteps(world_.journal),
              (std::vector<std::string>{"pen-out", "ring out-of-range", "inject touch 42000"}));
    EXPECT_EQ(env_.owner->Holder(), nullptr);
}

TEST_F(StylusTest, ReleasingLetsGoOfAHeldWintabButtonBeforeLiftingContacts) {
    world_.settings.wintab_mode = true;
    world_.with_ring = true;
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch, 100, 100), Finger(2, kTouch)}}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: WINTAB MODE — pen -> Wintab ring + mouse "
                              "cursor (no HID digitizer, no Ink pen)\n"));
    EXPECT_TRUE(world_.Journaled("mouse down"));
    EXPECT_TRUE(world_.Journaled("ring publish"));
    EXPECT_TRUE(world_.Lines("inject pen").empty()); // the pen went to the mouse
    world_.journal.clear();
    world_.settings.wintab_mode = false;
    // An empty batch still runs the settings check (0x1F -> 0x17). The held Wintab button goes up
    // before the ring and touch are released.
    stylus->HandleInputBatch(BatchOf({}));
    EXPECT_EQ(ReleaseSteps(world_.journal),
              (std::vector<std::string>{"mouse up", "ring out-of-range", "inject touch 42000"}));
}

TEST_F(StylusTest, TeardownStopsTheWatchdogAndReleasesEveryRoute) {
    world_.settings.wintab_mode = true;
    world_.with_ring = true;
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch), Finger(2, kTouch)}}));
    ASSERT_TRUE(stylus->WatchdogRunning());
    world_.journal.clear();
    const auto start = std::chrono::steady_clock::now();
    // Finishing well under 2 s shows the stop flag wakes the watchdog instead of waiting out
    // ticks.
    stylus.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(ReleaseSteps(world_.journal),
              (std::vector<std::string>{"mouse up", "ring detach", "destroy device 1",
                                        "destroy device 2"}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: wintab mode: 2 mouse events sent this "
                              "session\n"));
    EXPECT_EQ(world_.owner.Holder(), nullptr);
}

TEST_F(StylusTest, ExtraFingersAndRefusedMouseEventsAreEachLoggedOnce) {
    world_.settings.wintab_mode = true;
    // With caps giving one touch contact, the second finger of each batch is dropped. Both the
    // drop and the refused mouse events are logged only on the first of three batches.
    world_.mouse_accepts = 0; // as a blocked SendInput answers
    auto stylus = Make();
    stylus->HandleInputCaps({7, 65535, 1});
    for (int i = 0; i < 3; ++i) {
        stylus->HandleInputBatch(BatchOf({{Pen(kTouch, static_cast<uint16_t>(100 * i), 0),
                                           Finger(1, kTouch), Finger(2, kTouch)}}));
    }
    // One touch contact: only the first finger ever reaches the touch device.
    for (const auto& frames : world_.injected) {
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].id, 1);
    }
    const std::string text = log_.Text();
    const auto once = [&text](const std::string& line) {
        const size_t first = text.find(line);
        return first != std::string::npos && text.find(line, first + 1) == std::string::npos;
    };
    EXPECT_TRUE(once("[bridge] stylus[WiFi]: more fingers than the touch device's contacts"));
    EXPECT_TRUE(once("[bridge] stylus[WiFi]: wintab mode SendInput sent 0 of 1, GetLastError=5 "
                     "(UIPI: is the foreground app elevated?)\n"));
}

TEST_F(StylusTest, EmptyBatchesKeepAHoveringPenActiveAndSilenceReleasesIt) {
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}}));
    // Empty batches 100 ms apart keep the hover alive past the 500 ms pen limit. After the last
    // one, 499 ms is not silent and 500 ms is.
    for (int i = 0; i < 10; ++i) {
        world_.now += 100;
        stylus->HandleInputBatch(BatchOf({}));
        stylus->WatchdogTick();
    }
    EXPECT_FALSE(log_.Contains("input silent"));
    world_.now += 499;
    stylus->WatchdogTick();
    EXPECT_FALSE(log_.Contains("input silent"));
    world_.now += 1;
    stylus->WatchdogTick();
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: input silent with the pen still in range — "
                              "released every route (#1 this session)\n"));
    EXPECT_EQ(world_.Lines("inject pen").back(), "inject pen 22000");
    world_.now += 5000;
    // activity_ was cleared by the release, so a much later tick finds nothing active.
    stylus->WatchdogTick(); // released once, not again
    EXPECT_FALSE(log_.Contains("(#2 this session)"));
}

TEST_F(StylusTest, AFingerIsSilentAfterASecond) {
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    // The finger limit is 1000 ms: 999 is not silent, 1000 is.
    world_.now += 999;
    stylus->WatchdogTick();
    EXPECT_FALSE(log_.Contains("input silent"));
    world_.now += 1;
    stylus->WatchdogTick();
    EXPECT_TRUE(log_.Contains("input silent with a finger still down"));
}

struct OwnerCase {
    const char* name;
    // How device A lets go after it touched.
    void (*let_go)(FakeStylusWorld&, std::unique_ptr<StylusSession>&);
};

class OwnerTest : public StylusTest, public ::testing::WithParamInterface<OwnerCase> {};

TEST_P(OwnerTest, ASecondDeviceWaitsUntilTheFirstLetsGo) {
    // Both sessions share one world, so they contend for the same owner slot.
    auto a = Make("USB");
    auto b = Make("WiFi");
    a->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    EXPECT_EQ(world_.owner.Holder(), a.get());
    // The second refused batch shows the refusal log is not repeated.
    b->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    b->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    const std::string refused = "[bridge] stylus[WiFi]: another device holds the pen/touch input — "
                                "this device's input is ignored until it lets go\n";
    const std::string text = log_.Text();
    EXPECT_NE(text.find(refused), std::string::npos);
    EXPECT_EQ(text.find(refused, text.find(refused) + 1), std::string::npos); // once
    EXPECT_TRUE(world_.Lines("inject touch").empty());
    GetParam().let_go(world_, a);
    b->HandleInputBatch(BatchOf({{Finger(1, kTouch)}}));
    EXPECT_EQ(world_.owner.Holder(), b.get());
    EXPECT_EQ(world_.Lines("inject touch").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    LetGo, OwnerTest,
    ::testing::Values(OwnerCase{"IdleBatch",
                                [](FakeStylusWorld&, std::unique_ptr<StylusSession>& a) {
                                    // A pen out of range leaves nothing active, so the batch ends
                                    // with a release.
                                    a->HandleInputBatch(BatchOf({{Pen(0)}}));
                                }},
                      OwnerCase{"Silence",
                                [](FakeStylusWorld& world, std::unique_ptr<StylusSession>& a) {
                                    // 500 ms reaches the pen limit, and the silence release frees
                                    // the slot.
                                    world.now += 500;
                                    a->WatchdogTick();
                                }},
                      OwnerCase{
                          "SessionEnds",
                          [](FakeStylusWorld&, std::unique_ptr<StylusSession>& a) { a.reset(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StylusTest, APenFeedLostMidStrokeKeepsThePenOffTheSyntheticRouteUntilItLeaves) {
    world_.with_pen_driver = true;
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    // One touching sample gives one driver report from one reporter.
    EXPECT_EQ(world_.Lines("report").size(), 1u);
    EXPECT_EQ(world_.reporters_made, 1);
    world_.feed_opens = false;
    // With the feed failing mid-stroke, the pen must not jump to the synthetic route while the tip
    // is down.
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    EXPECT_TRUE(world_.Lines("inject pen").empty());
    // Leaving range builds a new reporter without sending a pen-out.
    stylus->HandleInputBatch(BatchOf({{Pen(0)}})); // out of range: a fresh reporter, no pen-out
    EXPECT_EQ(world_.reporters_made, 2);
    EXPECT_FALSE(world_.Journaled("pen-out"));
    // The next hover falls back to the synthetic pen, logged with the driver-absent line.
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: pen driver not present (no UMDF feed "
                              "collection, no \\\\.\\QuillSpringPen); synthetic pen fallback\n"));
    EXPECT_EQ(world_.Lines("inject pen").size(), 1u);
}

TEST_F(StylusTest, AFailingSubmitIsRetriedOnceAndLoggedOnce) {
    world_.with_pen_driver = true;
    auto stylus = Make();
    world_.submit_fails = true;
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}, {Pen(kTouch)}}));
    // Two samples, each submitted and retried once, give four failures but a single log line.
    EXPECT_EQ(world_.Lines("feed submit failed").size(), 4u);
    const std::string text = log_.Text();
    const std::string line = "HID pen submit FAILED, GetLastError=31 (reopen failed too";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
}

TEST_F(StylusTest, TheAutomaticRouteSendsThePenToAWintabAppAsTheMouse) {
    // The pen hovers over a process whose marker is opened, so the automatic route picks Wintab
    // and sends the pen as mouse move then down.
    world_.pid_under_pen = 4321;
    world_.markers[4321] = MarkerProbe::Opened;
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}, {Pen(kTouch)}}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: pen route -> WINTAB (ring + mouse, app "
                              "answers Wintab) (pid 4321)\n"));
    EXPECT_EQ(world_.Lines("mouse"), (std::vector<std::string>{"mouse move", "mouse down"}));
    EXPECT_TRUE(world_.Lines("inject pen").empty());
    // Over a plain window the route goes back to Ink only once the tip is up.
    world_.pid_under_pen = 99;
    // Over a plain window with the tip still down, the route stays Wintab. The first hover lifts
    // the mouse, and only the next hover switches to Ink.
    world_.now += 300;
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch, 100, 100)}}));
    stylus->HandleInputBatch(BatchOf({{Pen(kHover, 100, 100)}}));
    EXPECT_EQ(world_.Lines("mouse").back(), "mouse up");
    stylus->HandleInputBatch(BatchOf({{Pen(kHover, 100, 100)}}));
    EXPECT_TRUE(log_.Contains("pen route -> INK (HID pen) (pid 99)"));
    EXPECT_EQ(world_.Lines("inject pen").size(), 1u);
}

TEST_F(StylusTest, MirrorBarsAreCompensatedAndTheTargetFollowsItsDisplay) {
    const Guid own = VirtualContainerIdFamily::Member(1);
    DisplayPathRecord path;
    // A 1920x1080 source shown in a 1080x1920 frame fills the full width and 1080*1080/1920 =
    // 607.5 rows. That gives h = 607.5/1920 = 0.316 and a top bar of (1920-607.5)/2/1920 = 0.342.
    path.target_container = own;
    path.source_name = "\\\\.\\DISPLAY2";
    path.source = DisplayRect{1280, 0, 1920, 1080};
    path.frame_width = 1080;
    path.frame_height = 1920;
    path.scaling = 4;
    world_.paths = {path};
    world_.displays_by_name["\\\\.\\DISPLAY2"] = {1280, 0, 1920, 1080};
    auto stylus = Make();
    stylus->SetTargetDisplayId(own);
    // A pen at the frame's vertical middle, after compensation, lands on row 540, half the
    // 1080-pixel display.
    stylus->HandleInputBatch(BatchOf({{Pen(kHover, 0, 0x8000)}}));
    EXPECT_TRUE(log_.Contains("injector armed @ (1280,0) 1920x1080 axisMask=0x07 (own-display "
                              "0x0B target)"));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[WiFi]: frame geometry: source 1920x1080 -> frame "
                              "1080x1920 scaling=4 content x=[0.000 w 1.000] y=[0.342 h 0.316] -> "
                              "COMPENSATING (mirror-mode bars)\n"));
    ASSERT_FALSE(world_.injected.empty());
    EXPECT_EQ(world_.injected.back()[0].pixel_y, 540); // the centre of the picture
    // The display moves: noticed at the next check, a second after the last one, and armed again.
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}}));
    world_.displays_by_name["\\\\.\\DISPLAY2"] = {-1920, 0, 1920, 1080};
    // The target is checked a second after the last check, so the move shows only after 1000 ms,
    // not at 500.
    world_.now += 500;
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}}));
    EXPECT_FALSE(log_.Contains("injector armed @ (-1920,0)"));
    world_.now += 500;
    stylus->HandleInputBatch(BatchOf({{Pen(kHover)}}));
    EXPECT_TRUE(log_.Contains("injector armed @ (-1920,0) 1920x1080"));
}

} // namespace
} // namespace quillspring
