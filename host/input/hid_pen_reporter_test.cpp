/*
 * Tests HidPenReporter through its public calls only. A parameterized suite checks the single
 * report a fresh reporter builds for one pointer under various axis masks and flags. The other
 * tests feed sequences of samples to check which pen is tracked, that a pen leaving range or
 * vanishing gets exactly one closing report, and that FlushPenOut answers only while a pen is
 * tracked.
 */
#include "host/input/hid_pen_reporter.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

constexpr uint8_t kInRange = kPointerFlagInRange;
constexpr uint8_t kDown = kPointerFlagDown;
constexpr uint8_t kBarrel = kPointerFlagBarrel;
constexpr uint8_t kInverted = kPointerFlagInverted;

// Fixed axes (pressure 30000, tilt -1200 and 3400, twist 500) let each case tell from the report
// whether an axis was passed through or zeroed.
PointerRecord Pen(uint8_t id, uint8_t flags, uint16_t x = 1000, uint16_t y = 2000,
                  uint8_t tool = kPointerToolPen) {
    PointerRecord p;
    p.id = id;
    p.tool = tool;
    p.flags = flags;
    p.x = x;
    p.y = y;
    p.pressure = 30000;
    p.tiltX = -1200;
    p.tiltY = 3400;
    p.twist = 500;
    return p;
}

InputSample Sample(std::vector<PointerRecord> pointers) {
    return InputSample{0, std::move(pointers)};
}

struct OneSampleCase {
    const char* name;
    uint32_t axisMask;
    PointerRecord pointer;
    HidPenReport expected;
};
void PrintTo(const OneSampleCase& c, std::ostream* os) {
    *os << c.name;
}

class HidPenReporterOneSample : public testing::TestWithParam<OneSampleCase> {};

TEST_P(HidPenReporterOneSample, BuildsTheReport) {
    const OneSampleCase& c = GetParam();
    // Each case varies only axisMask among the caps; 7 sets the pressure, tilt and twist bits
    // together.
    HidPenReporter reporter(InputCaps{c.axisMask, 65535, 1});
    const std::vector<HidPenReport> reports = reporter.ReportsFor(Sample({c.pointer}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], c.expected);
}

// Overrides the fields the Extremes and OddCoordinate cases push to their limits: x 65535 is
// expected as 32767 and 1 as 0, tilt -12000 as -9000 and twist 40000 as 4000.
PointerRecord With(PointerRecord p, uint16_t x, int16_t tiltX, uint16_t twist) {
    p.x = x;
    p.tiltX = tiltX;
    p.twist = twist;
    return p;
}

// The expected switch bytes are sums of the reporter's bits, e.g. EraserTouching 0x1C is in range
// 0x10 plus invert 0x04 plus eraser 0x08; every case expects the default x 1000 and y 2000 as 500
// and 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, HidPenReporterOneSample,
    testing::Values(OneSampleCase{"HoverPassesTiltAndTwist", 7, Pen(1, kInRange),
                                  BuildHidPenReport(0x10, 500, 1000, 0, -1200, 3400, 500)},
                    OneSampleCase{"TipWithoutAxes", 0, Pen(1, kInRange | kDown),
                                  BuildHidPenReport(0x11, 500, 1000, 0xFFFF, 0, 0, 0)},
                    OneSampleCase{"TipWithPressure", 1, Pen(1, kDown),
                                  BuildHidPenReport(0x11, 500, 1000, 30000, 0, 0, 0)},
                    OneSampleCase{"EraserTouching", 0,
                                  Pen(1, kDown, 1000, 2000, kPointerToolEraser),
                                  BuildHidPenReport(0x1C, 500, 1000, 0xFFFF, 0, 0, 0)},
                    OneSampleCase{"InvertedHover", 0, Pen(1, kInRange | kInverted),
                                  BuildHidPenReport(0x14, 500, 1000, 0, 0, 0, 0)},
                    OneSampleCase{"BarrelHover", 0, Pen(1, kInRange | kBarrel),
                                  BuildHidPenReport(0x12, 500, 1000, 0, 0, 0, 0)},
                    OneSampleCase{"Extremes", 7, With(Pen(1, kInRange), 65535, -12000, 40000),
                                  BuildHidPenReport(0x10, 32767, 1000, 0, -9000, 3400, 4000)},
                    OneSampleCase{"OddCoordinate", 0, With(Pen(1, kInRange), 1, 0, 0),
                                  BuildHidPenReport(0x10, 0, 1000, 0, 0, 0, 0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HidPenReporter, IgnoresFingersHoveringOutPensAndASecondPen) {
    HidPenReporter reporter(InputCaps{0, 65535, 2});
    PointerRecord finger = Pen(9, kInRange | kDown, 5, 5, kPointerToolFinger);
    // The finger is skipped by its tool and pen 1 is out of range with nothing tracked, so nothing
    // is reported.
    EXPECT_TRUE(reporter.ReportsFor(Sample({finger, Pen(1, 0)})).empty());
    // Two pens: the first in range is tracked, the second ignored while it stays.
    std::vector<HidPenReport> reports =
        reporter.ReportsFor(Sample({Pen(2, kInRange, 100), Pen(3, kInRange, 300)}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].x, 50);
    // Pen 3 now touches and comes first in the sample, but pen 2 stays tracked, so the single
    // report is pen 2's, with x 102 halved to 51.
    reports = reporter.ReportsFor(Sample({Pen(3, kInRange | kDown, 300), Pen(2, kInRange, 102)}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].x, 51);
    // The first leaves range: one report with its switches clear, then the second can be taken.
    reports = reporter.ReportsFor(Sample({Pen(2, 0, 104)}));
    ASSERT_EQ(reports.size(), 1u);
    // Leaving range gives switches 0 at x 104/2 = 52 and the default y 2000/2 = 1000, with
    // pressure 0 since the pen is not down.
    EXPECT_EQ(reports[0], BuildHidPenReport(0, 52, 1000, 0, 0, 0, 0));
    EXPECT_FALSE(reporter.Tracking());
    reports = reporter.ReportsFor(Sample({Pen(3, kInRange, 300)}));
    ASSERT_EQ(reports.size(), 1u);
    // With nothing tracked, pen 3 is picked up and x 300 becomes 150.
    EXPECT_EQ(reports[0].x, 150);
}

TEST(HidPenReporter, AVanishedPenGetsExactlyOnePenOutAtItsLastPlace) {
    HidPenReporter reporter(InputCaps{7, 65535, 1});
    // A touching pen at 4000, 6000 is tracked; the empty sample that follows must close it out at
    // 2000, 3000 with all switches and axes zero.
    ASSERT_EQ(reporter.ReportsFor(Sample({Pen(1, kInRange | kDown, 4000, 6000)})).size(), 1u);
    std::vector<HidPenReport> reports = reporter.ReportsFor(Sample({}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], BuildHidPenReport(0, 2000, 3000, 0, 0, 0, 0));
    // That pen-out cleared tracking_, so neither another empty sample nor a flush repeats it.
    EXPECT_TRUE(reporter.ReportsFor(Sample({})).empty());
    EXPECT_TRUE(reporter.FlushPenOut().empty());
}

TEST(HidPenReporter, LeavingRangeWithTheBarrelHeldReportsTheBarrelOnce) {
    HidPenReporter reporter(InputCaps{0, 65535, 1});
    ASSERT_EQ(reporter.ReportsFor(Sample({Pen(1, kInRange | kBarrel)})).size(), 1u);
    std::vector<HidPenReport> reports = reporter.ReportsFor(Sample({Pen(1, kBarrel, 3000)}));
    ASSERT_EQ(reports.size(), 1u);
    // The leaving report keeps the barrel bit but drops in-range, and it serves as the pen-out, so
    // the empty sample after it adds nothing.
    EXPECT_EQ(reports[0].switches, kPenSwitchBarrel);
    EXPECT_EQ(reports[0].x, 1500);
    EXPECT_TRUE(reporter.ReportsFor(Sample({})).empty());
}

TEST(HidPenReporter, FlushGivesAPenOutOnlyWhileTracking) {
    HidPenReporter reporter(InputCaps{0, 65535, 1});
    EXPECT_TRUE(reporter.FlushPenOut().empty());
    ASSERT_EQ(reporter.ReportsFor(Sample({Pen(1, kInRange, 800, 900)})).size(), 1u);
    const std::vector<HidPenReport> out = reporter.FlushPenOut();
    ASSERT_EQ(out.size(), 1u);
    // The flush uses the last reported position, 800/2 and 900/2.
    EXPECT_EQ(out[0], BuildHidPenReport(0, 400, 450, 0, 0, 0, 0));
    EXPECT_TRUE(reporter.FlushPenOut().empty());
}

} // namespace
} // namespace quillspring
