// The stylus session with its real pen routes: the HID pen route over a scripted pen feed system,
// and the Wintab ring route over a ring in heap memory.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/input/hid_pen_route.h"
#include "host/input/stylus_session.h"
#include "host/input/testing/fake_stylus_environment.h"
#include "host/wintab/testing/heap_ring_system.h"
#include "host/wintab/wintab_ring_session.h"

namespace quillspring {
namespace {

using testing::BatchOf;
using testing::FakeStylusWorld;
using testing::HeapRingSystem;
using testing::kHover;
using testing::kTouch;
using testing::Pen;

// A pen feed system with the driver's collection: every find opens a new handle; writes fail
// while fail_writes is above 0.
struct ScriptedPenSystem {
    PenFeedHandle next_handle = 7;
    bool collection_present = true;
    int fail_writes = 0;
    uint32_t last_error = 0;
    uint32_t tick = 1000;
    std::vector<std::string> calls;
    std::vector<HidPenReportBytes> written;

    PenFeedSystem Make() {
        PenFeedSystem s;
        s.find_collection = [this]() -> PenFeedHandle {
            calls.push_back("find");
            return collection_present ? next_handle++ : kNoPenFeed;
        };
        s.open_control_device = [this] {
            calls.push_back("control");
            return kNoPenFeed;
        };
        s.write = [this](PenFeedHandle h, std::span<const uint8_t> bytes) {
            calls.push_back("write " + std::to_string(h));
            if (fail_writes > 0) {
                --fail_writes;
                last_error = 1167; // the device went away
                return false;
            }
            HidPenReportBytes copy{};
            std::copy(bytes.begin(), bytes.end(), copy.begin());
            written.push_back(copy);
            return true;
        };
        s.ioctl = [this](PenFeedHandle, uint32_t, std::span<const uint8_t>) {
            calls.push_back("ioctl");
            return false;
        };
        s.close = [this](PenFeedHandle h) {
            calls.push_back("close " + std::to_string(h));
            last_error = 0; // closing may disturb the thread's last error
        };
        s.last_error = [this] { return last_error; };
        s.set_last_error = [this](uint32_t e) { last_error = e; };
        s.tick_ms = [this] { return tick; };
        return s;
    }
};

class StylusRoutesTest : public ::testing::Test {
protected:
    std::unique_ptr<StylusSession> Make(bool pen_trace = false) {
        env_ = world_.Environment();
        const HidPenRoute pen = MakeHidPenRoute([this] { return pen_system_.Make(); },
                                                [pen_trace] { return pen_trace; });
        env_.routes.make_pen_reporter = pen.make_pen_reporter;
        env_.routes.make_pen_feed = pen.make_pen_feed;
        env_.routes.make_ring = WintabRingRoute(ring_, [this] { return ring_clock_us_; });
        return std::make_unique<StylusSession>(env_, "USB");
    }

    std::optional<HidPenReport> Written(size_t index) const {
        if (index >= pen_system_.written.size()) return std::nullopt;
        return DecodeHidPenReport(pen_system_.written[index]);
    }

    ScopedLogCapture log_;
    FakeStylusWorld world_;
    StylusEnvironment env_;
    ScriptedPenSystem pen_system_;
    HeapRingSystem ring_system_;
    WintabRing ring_{ring_system_.Make()};
    uint64_t ring_clock_us_ = 5000;
};

TEST_F(StylusRoutesTest, APenStrokeReachesThePenDriverAndItsEndTakesThePenOut) {
    auto stylus = Make(true);
    stylus->HandleInputCaps({7, 4095, 1});
    stylus->HandleInputBatch(BatchOf({{Pen(kHover, 2000, 4000)}, {Pen(kTouch, 2002, 4000)}}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[USB]: HID pen digitizer active (sub-pixel path, "
                              "UMDF feed collection)\n"));
    EXPECT_TRUE(world_.Lines("inject pen").empty()); // the driver, not the synthetic pen
    ASSERT_EQ(pen_system_.written.size(), 2u);
    const HidPenReport touch = *Written(1);
    EXPECT_EQ(touch.reportId, kHidPenOutputReportId);
    EXPECT_EQ(touch.switches, kPenSwitchTip | kPenSwitchInRange);
    EXPECT_EQ(touch.x, PenReportCoordinate(2002));
    EXPECT_EQ(touch.y, PenReportCoordinate(4000));
    EXPECT_TRUE(log_.Contains("[pentrace] #1 sw=10 "));
    EXPECT_TRUE(log_.Contains("[pentrace] #2 sw=11 "));

    stylus.reset();
    ASSERT_EQ(pen_system_.written.size(), 3u);
    EXPECT_EQ(Written(2)->switches, 0);
    EXPECT_EQ(Written(2)->x, touch.x);
    EXPECT_EQ(pen_system_.calls.back(), "close 7");
}

// A write that fails closes the feed; the session reopens it at once and sends the same report
// again. When the reopened feed fails as well, the log carries the write's own error.
TEST_F(StylusRoutesTest, AFailedWriteReopensTheFeedAndResubmitsOnce) {
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    pen_system_.calls.clear();
    pen_system_.fail_writes = 1;
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch, 100, 100)}}));
    EXPECT_EQ(pen_system_.calls,
              (std::vector<std::string>{"write 7", "close 7", "find", "write 8"}));
    ASSERT_EQ(pen_system_.written.size(), 2u);
    EXPECT_EQ(Written(1)->x, PenReportCoordinate(100));
    EXPECT_FALSE(log_.Contains("submit FAILED"));

    pen_system_.calls.clear();
    pen_system_.fail_writes = 2;
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch, 200, 200)}}));
    EXPECT_EQ(pen_system_.calls,
              (std::vector<std::string>{"write 8", "close 8", "find", "write 9", "close 9"}));
    EXPECT_TRUE(log_.Contains("[bridge] stylus[USB]: HID pen submit FAILED, GetLastError=1167 "
                              "(reopen failed too; re-probes every 5 s)\n"));
    EXPECT_FALSE(log_.Contains("[pentrace]")); // trace off
}

TEST_F(StylusRoutesTest, WithoutThePenDriverThePenStaysSynthetic) {
    pen_system_.collection_present = false;
    auto stylus = Make();
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    EXPECT_TRUE(log_.Contains("pen driver not present"));
    EXPECT_EQ(world_.Lines("inject pen").size(), 1u);
    EXPECT_TRUE(pen_system_.written.empty());
}

// With wintab on, every pen state also goes to the ring: arming configures it with the device's
// caps, a release of every route flushes the pen out, and the session's end leaves it inactive.
TEST_F(StylusRoutesTest, PenStatesReachTheWintabRingUntilTheSessionEnds) {
    auto stylus = Make();
    stylus->HandleInputCaps({7, 4095, 1});
    stylus->HandleInputBatch(BatchOf({{Pen(kHover, 1000, 2000)}, {Pen(kTouch, 1000, 2000)}}));
    wintab_ring::Header h = ReadRingHeader(ring_system_.memory.View());
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.pressureMax, 4095u);
    EXPECT_EQ(h.writeIndex, 2u);
    const auto down = ReadRingSlot(ring_system_.memory.View(), 1);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(down->x, 1000u);
    EXPECT_EQ(down->y, 2000u);
    EXPECT_NE(down->flags & wintab_ring::kStateFlagsMask, 0u);

    world_.settings.pen_hid = false; // a route change releases every route
    stylus->WatchdogTick();
    h = ReadRingHeader(ring_system_.memory.View());
    ASSERT_EQ(h.writeIndex, 3u);
    EXPECT_EQ(ReadRingSlot(ring_system_.memory.View(), 2)->flags, 0u);

    stylus.reset();
    h = ReadRingHeader(ring_system_.memory.View());
    EXPECT_EQ(h.active, 0u);
    EXPECT_EQ(h.writeIndex, 3u); // nothing was tracked any more
    EXPECT_TRUE(
        log_.Contains("[bridge] stylus[USB]: wintab ring: 2 states published this session\n"));
}

TEST_F(StylusRoutesTest, WithWintabOffTheRingIsNeverOpened) {
    world_.settings.wintab = false;
    auto stylus = Make();
    stylus->HandleInputCaps({7, 4095, 1});
    stylus->HandleInputBatch(BatchOf({{Pen(kTouch)}}));
    stylus.reset();
    EXPECT_EQ(ring_system_.opens, 0);
    EXPECT_FALSE(log_.Contains("wintab ring"));
}

} // namespace
} // namespace quillspring
