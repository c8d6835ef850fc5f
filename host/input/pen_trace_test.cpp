/*
 * Tests the pen trace: the switch is read once, and an off trace neither counts nor logs; trace
 * values are parsed by their first character; lines appear on switch changes and every 25th
 * report, with the exact text for a pointerless sample and a one-pointer sample.
 */
#include "host/input/pen_trace.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(PenTrace, ReadsTheSwitchOnceAndStaysQuietWhenOff) {
    PenTraceState state;
    int reads = 0;
    auto off = [&] {
        ++reads;
        return false;
    };
    const InputSample sample;
    for (int i = 0; i < 30; ++i) EXPECT_FALSE(TracePenReport(state, sample, HidPenReport{}, off));
    EXPECT_EQ(reads, 1);
    // Count stays 0 because the off trace returns before counting.
    EXPECT_EQ(state.count, 0u);
    EXPECT_TRUE(PenTraceValueEnabled("1"));
    EXPECT_TRUE(PenTraceValueEnabled("1yes"));
    EXPECT_FALSE(PenTraceValueEnabled("0"));
    EXPECT_FALSE(PenTraceValueEnabled(""));
}

TEST(PenTrace, LogsSwitchChangesAndEveryTwentyFifthReport) {
    PenTraceState state;
    auto on = [] { return true; };
    InputSample sample;
    PointerRecord pointer;
    pointer.tool = kPointerToolPen;
    pointer.flags = kPointerFlagInRange | kPointerFlagDown;
    pointer.pressure = 1234;
    sample.pointers = {pointer};
    const HidPenReport down = BuildHidPenReport(0x11, 10, 20, 1234, 0, 0, 0);
    std::vector<uint64_t> logged;
    for (int i = 1; i <= 50; ++i) {
        if (std::optional<std::string> line = TracePenReport(state, sample, down, on))
            logged.push_back(state.count);
    }
    // Report 1 logs as the switches move from 255 to 0x11; 25 and 50 log on the count; the rest
    // repeat 0x11 and are skipped.
    EXPECT_EQ(logged, (std::vector<uint64_t>{1, 25, 50}));
    std::optional<std::string> line =
        TracePenReport(state, InputSample{}, BuildHidPenReport(0, 10, 20, 0, 0, 0, 0), on);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[pentrace] #51 sw=00 x=10 y=20 p=0 | wire n=0 tool=-1 flags=0000 p=0");
    // Resetting lastSwitches makes report 52 differ from the last logged value, so it logs
    // although 52 is not a multiple of 25.
    state.lastSwitches = 0;
    line = TracePenReport(state, sample, down, on);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "[pentrace] #52 sw=11 x=10 y=20 p=1234 | wire n=1 tool=0 flags=0003 p=1234");
}

} // namespace
} // namespace quillspring
