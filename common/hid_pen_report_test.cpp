/*
 * Checks the pen report's byte layout with every field at an extreme, and that decoding takes
 * exactly 14 bytes with any report id. Also checks the scaling helpers at their boundary values.
 */
#include "common/hid_pen_report.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(HidPenReport, EncodesEveryFieldLittleEndianAtTheExtremes) {
    const HidPenReport report =
        BuildHidPenReport(kPenSwitchInRange | kPenSwitchTip, 32767, 1, 65535, -9000, 9000, 35999);
    // Signed fields are two's complement: -9000 is 0xDCD8, and 35999 is 0x8C9F. Each is stored low
    // byte first.
    const HidPenReportBytes expected = {
        0x01,       // report id: the digitizer's input report
        0x11,       // in range | tip
        0xFF, 0x7F, // x 32767
        0x01, 0x00, // y 1
        0xFF, 0xFF, // pressure 65535
        0xD8, 0xDC, // tiltX -9000
        0x28, 0x23, // tiltY 9000
        0x9F, 0x8C, // twist 35999
    };
    EXPECT_EQ(EncodeHidPenReport(report), expected);
    // Decoding the expected bytes back into the same report ties the decoder to the encoder's
    // field order.
    EXPECT_EQ(DecodeHidPenReport(expected), report);
}

TEST(HidPenReport, DecodeTakesExactlyFourteenBytes) {
    const HidPenReportBytes bytes = EncodeHidPenReport(BuildHidPenReport(0x10, 5, 6, 0, 0, 0, 0));
    // Both 13 and 15 bytes are refused, even though the 15-byte vector holds a whole report in its
    // first 14.
    EXPECT_FALSE(DecodeHidPenReport(std::span(bytes).first(13)).has_value());
    std::vector<uint8_t> longer(bytes.begin(), bytes.end());
    longer.push_back(0);
    EXPECT_FALSE(DecodeHidPenReport(longer).has_value());
    // The id is the reader's to judge: the vendor collection's id 2 decodes as well.
    HidPenReportBytes output = bytes;
    // Only byte 0 changes, so the rest of the report still decodes as built.
    output[0] = kHidPenOutputReportId;
    ASSERT_TRUE(DecodeHidPenReport(output).has_value());
    EXPECT_EQ(DecodeHidPenReport(output)->reportId, kHidPenOutputReportId);
}

TEST(HidPenReport, ScalesDeviceValuesIntoTheReportRanges) {
    struct Case {
        uint16_t coordinate, coordinateOut;
    };
    // Both 1 and 0 give 0, because halving drops the low bit.
    for (const Case& c : {Case{65535, 32767}, Case{1, 0}, Case{0, 0}, Case{32768, 16384}}) {
        EXPECT_EQ(PenReportCoordinate(c.coordinate), c.coordinateOut) << c.coordinate;
    }
    struct TiltCase {
        int16_t tilt, tiltOut;
    };
    for (const TiltCase& c :
         {TiltCase{-12000, -9000}, TiltCase{12000, 9000}, TiltCase{-32768, -9000},
          TiltCase{-4500, -4500}, TiltCase{9000, 9000}}) {
        EXPECT_EQ(PenReportTilt(c.tilt), c.tiltOut) << c.tilt;
    }
    struct TwistCase {
        uint16_t twist, twistOut;
    };
    // 36000 gives 0 rather than staying at the limit, because twist must be below 36000.
    for (const TwistCase& c : {TwistCase{40000, 4000}, TwistCase{35999, 35999}, TwistCase{36000, 0},
                               TwistCase{65535, 29535}}) {
        EXPECT_EQ(PenReportTwist(c.twist), c.twistOut) << c.twist;
    }
}

} // namespace
} // namespace quillspring
