/*
 * Checks the three text helpers against fixed strings: switch naming and order, the "out" case,
 * signed tilt, hex rows wrapping after sixteen bytes, empty input, and the stroke line.
 */
#include "tools/pen_runner/pen_report_text.h"

#include <gtest/gtest.h>
#include <vector>

namespace quillspring::pen_runner {
namespace {

TEST(PenReportText, NamesTheSwitchesAndPrintsSignedTilt) {
    EXPECT_EQ(DescribePenReport(BuildHidPenReport(0x11, 16384, 8192, 40000, -4500, 9000, 35999)),
              "pen: range tip x=16384 y=8192 p=40000 tilt=-4500,9000 twist=35999");
    // Switches 0x1C name three switches at once, printed in the table's fixed order.
    EXPECT_EQ(DescribePenReport(BuildHidPenReport(0x1C, 1, 2, 3, 0, 0, 0)),
              "pen: range invert eraser x=1 y=2 p=3 tilt=0,0 twist=0");
    EXPECT_EQ(DescribePenReport(BuildHidPenReport(0x00, 5, 6, 0, 0, 0, 0)),
              "pen: out x=5 y=6 p=0 tilt=0,0 twist=0");
    // Barrel held while the pen leaves: not "out", the barrel is still reported.
    EXPECT_EQ(DescribePenReport(BuildHidPenReport(0x02, 5, 6, 0, 0, 0, 0)),
              "pen: barrel x=5 y=6 p=0 tilt=0,0 twist=0");
}

TEST(PenReportText, WritesHexSixteenToALine) {
    std::vector<uint8_t> bytes(17, 0xAB);
    bytes[0] = 0x05;
    // Seventeen bytes: sixteen fill the first row, and the seventeenth opens a second row after
    // "\n  ".
    EXPECT_EQ(HexLines(bytes), "  05 AB AB AB AB AB AB AB AB AB AB AB AB AB AB AB\n  AB");
    EXPECT_EQ(HexLines({}), "");
    // The switches byte is printed in decimal, so 0x11 appears as 17.
    EXPECT_EQ(StrokeLine(BuildHidPenReport(0x11, 10, 20, 30, 0, 0, 0)), "10 20 30 17");
}

} // namespace
} // namespace quillspring::pen_runner
