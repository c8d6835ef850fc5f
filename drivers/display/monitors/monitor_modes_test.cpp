/*
 * Pins the mode tables' contents and order, the timing fields derived from a mode, the
 * preferred-mode choice over kMonitorModes and the outcomes of a monitor-description query.
 * Expected indices are positions in kMonitorModes, so they must follow any change to that table.
 */
#include "drivers/display/monitors/monitor_modes.h"

#include <gtest/gtest.h>

#include "drivers/display/monitors/edid.h"

namespace quillspring {
namespace {

TEST(ModeTables, HoldTheOfferedModesInOrder) {
    EXPECT_EQ(kMonitorModes.front(), (DisplayMode{1920, 1080, 60}));
    EXPECT_EQ(kMonitorModes[10], (DisplayMode{886, 1920, 60}));
    EXPECT_EQ(kMonitorModes[21], (DisplayMode{2732, 2048, 60}));
    EXPECT_EQ(kMonitorModes.back(), (DisplayMode{2048, 2732, 60}));
    EXPECT_EQ(kTargetModes.front(), (DisplayMode{3840, 2160, 60}));
    EXPECT_EQ(kTargetModes[19], (DisplayMode{1024, 768, 75}));
    EXPECT_EQ(kTargetModes.back(), (DisplayMode{2048, 2732, 60}));
    // Every monitor mode can also be driven by the adapter.
    for (const DisplayMode& m : kMonitorModes) {
        EXPECT_NE(std::find(kTargetModes.begin(), kTargetModes.end(), m), kTargetModes.end())
            << m.width << "x" << m.height << "@" << m.refreshHz;
    }
}

TEST(ModeTiming, FollowsTheModeWithTheDividerOfItsList) {
    const SignalTiming m = MonitorModeTiming({2400, 1080, 120});
    EXPECT_EQ(m.pixelRate, 2400ull * 1080 * 120);
    EXPECT_EQ(m.hSyncNumerator, 1080u * 120);
    EXPECT_EQ(m.hSyncDenominator, 1u);
    EXPECT_EQ(m.vSyncNumerator, 120u);
    EXPECT_EQ(m.vSyncDenominator, 1u);
    EXPECT_EQ(m.activeWidth, 2400u);
    EXPECT_EQ(m.totalWidth, 2400u);
    EXPECT_EQ(m.activeHeight, 1080u);
    EXPECT_EQ(m.totalHeight, 1080u);
    EXPECT_EQ(m.videoStandard, 255u);
    EXPECT_EQ(m.vSyncFreqDivider, 0u);
    EXPECT_EQ(m.scanLineOrdering, 1u);
    // The two timing functions differ only in the divider.
    EXPECT_EQ(TargetModeTiming({2400, 1080, 120}).vSyncFreqDivider, 1u);
    // 3840x2160 at 144 Hz no longer fits in 32 bits.
    EXPECT_EQ(TargetModeTiming({3840, 2160, 144}).pixelRate, 1194393600ull);
}

TEST(PickPreferredMode, ChoosesByAspectThenAreaThenRefresh) {
    struct Case {
        DisplayMode asked;
        size_t index;
    };
    // Each index follows from PickPreferredMode. For example, 1080x2400 (0.45) is closest in
    // aspect to 886x1920 (0.461), index 10, which is 60 Hz as asked. And 2560x1440 ties in aspect
    // with every 16:9 entry, wins on area and has no 144 Hz entry, so it stays at 9.
    const Case cases[] = {
        {{2400, 1080, 120}, 6}, // 1920x886 is the closest 20:9; it has a 120 Hz entry
        {{1920, 1080, 30}, 2},
        {{1920, 1080, 60}, 0},
        {{1920, 1080, 0}, 0}, // no refresh asked: the first of the best size
        {{1080, 2400, 60}, 10},
        {{2340, 1080, 120}, 7}, // same aspect as 2496x1152, which has no 120 Hz entry
        {{2560, 1440, 144}, 9},
        {{0, 0, 60}, 0},
        {{0, 1080, 60}, 0},
        {{1536, 2048, 60}, 27}, // 3:4 portrait: 768x1024 ties on aspect, 1536x2048 on area
        {{2732, 2048, 120}, 21},
        {{1, 1, 1}, 4}, // square: 1024x768 is the closest aspect
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            PickPreferredMode(kMonitorModes, c.asked.width, c.asked.height, 0, c.asked.refreshHz),
            c.index)
            << c.asked.width << "x" << c.asked.height << "@" << c.asked.refreshHz;
    }
    // With a zero size, the default is returned as given, here 3, without the table being
    // searched.
    EXPECT_EQ(PickPreferredMode(kMonitorModes, 0, 0, 3, 60), 3u) << "the caller's default";
}

TEST(AnswerMonitorDescription, CountsFirstAndFillsOnlyAFullBuffer) {
    Edid edid;
    // The EDID's 2400x1080 at 120 Hz should come back as edidMode and pick index 6, the same as in
    // the PickPreferredMode cases.
    BuildEdid(edid, 1, 2400, 1080, 120);

    const MonitorModeAnswer countOnly = AnswerMonitorDescription(edid, 0);
    EXPECT_EQ(countOnly.result, MonitorModeAnswer::Result::CountOnly);
    EXPECT_EQ(countOnly.count, 29u);

    // Each capacity below 29 is refused, yet the count is still reported so the caller can ask
    // again with a large enough buffer.
    for (uint32_t capacity : {1u, 10u, 28u}) {
        const MonitorModeAnswer small = AnswerMonitorDescription(edid, capacity);
        EXPECT_EQ(small.result, MonitorModeAnswer::Result::BufferTooSmall) << capacity;
        EXPECT_EQ(small.count, 29u);
    }

    // A larger buffer, 64 here, is accepted as well; the answer still counts 29 modes.
    for (uint32_t capacity : {29u, 64u}) {
        const MonitorModeAnswer filled = AnswerMonitorDescription(edid, capacity);
        EXPECT_EQ(filled.result, MonitorModeAnswer::Result::Filled);
        EXPECT_EQ(filled.count, 29u);
        EXPECT_EQ(filled.edidMode, (DisplayMode{2400, 1080, 120}));
        EXPECT_EQ(filled.preferredIndex, 6u);
    }

    Edid broken = edid;
    // Altering byte 127 must make ParseEdid reject the description.
    broken[127] ^= 0xFF;
    EXPECT_EQ(AnswerMonitorDescription(broken, 29).result,
              MonitorModeAnswer::Result::InvalidDescription);
    // An empty span with a capacity of 29 is rejected as invalid; it is not treated as a
    // count-only query.
    EXPECT_EQ(AnswerMonitorDescription({}, 29).result,
              MonitorModeAnswer::Result::InvalidDescription);
}

} // namespace
} // namespace quillspring
