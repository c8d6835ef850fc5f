// The pen's report descriptor read by an independent parser: Wine's own hidparse.sys, loaded by
// full path, and the report decoded by Wine's hid.dll. Wine's parser merges the two top-level
// collections into one (so the structure is checked by pen_core_test instead) but gives the field
// layout, ranges and units as Windows would. Skipped outside Wine.
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#include "common/hid_pen_report.h"
#include "drivers/pen/pen_report_descriptor.h"
#include "platform/umdf_hid/wine_hid_parser_win.h"

namespace quillspring::pen {
namespace {

class WineHidParser : public testing::Test {
protected:
    void SetUp() override {
        // Only Wine's ntdll exports wine_get_version, so on Windows every test here is skipped
        // before the parser is loaded.
        if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
            GTEST_SKIP() << "not Wine";
        // The parser reads kPenReportDescriptor; its preparsed data is what every HidP_ call below
        // queries.
        parser_ = std::make_unique<hidsim::WineHidParser>(kPenReportDescriptor);
        ASSERT_TRUE(parser_->Ok()) << std::hex << parser_->Status();
        preparsed_ = parser_->Preparsed();
    }

    // Collects the input value caps keyed by (usage page, usage) from NotRange.Usage; a later cap
    // with the same pair replaces an earlier one.
    std::map<std::pair<USAGE, USAGE>, HIDP_VALUE_CAPS> InputValues() {
        HIDP_CAPS caps{};
        EXPECT_EQ(HidP_GetCaps(preparsed_, &caps), HIDP_STATUS_SUCCESS);
        std::vector<HIDP_VALUE_CAPS> values(caps.NumberInputValueCaps);
        // count goes in as the array's room and comes back as the number filled, so the loop runs
        // over count rather than the vector's size.
        USHORT count = caps.NumberInputValueCaps;
        EXPECT_EQ(HidP_GetValueCaps(HidP_Input, values.data(), &count, preparsed_),
                  HIDP_STATUS_SUCCESS);
        std::map<std::pair<USAGE, USAGE>, HIDP_VALUE_CAPS> byUsage;
        for (USHORT i = 0; i < count; ++i)
            byUsage[{values[i].UsagePage, values[i].NotRange.Usage}] = values[i];
        return byUsage;
    }

    std::unique_ptr<hidsim::WineHidParser> parser_;
    PHIDP_PREPARSED_DATA preparsed_ = nullptr;
};

// Lengths include the id byte: 14 is the id plus 13 bytes. Report 1 is input only and report 2
// output only. The merged collection is expected to be Digitizer page 0x0D, usage 0x02 (Pen).
TEST_F(WineHidParser, SizesReportOneAsInputAndReportTwoAsOutput) {
    const hidsim::HidDeviceDesc& desc = parser_->Description();
    std::map<UCHAR, std::pair<USHORT, USHORT>> reports;
    // A report id missing here reads back from the map as {0, 0} and fails its expectation.
    for (ULONG i = 0; i < desc.ReportIDsLength; ++i) {
        reports[desc.ReportIDs[i].ReportID] = {desc.ReportIDs[i].InputLength,
                                               desc.ReportIDs[i].OutputLength};
    }
    EXPECT_EQ(reports[1], std::make_pair(USHORT{14}, USHORT{0}));
    EXPECT_EQ(reports[2], std::make_pair(USHORT{0}, USHORT{14}));
    EXPECT_EQ(desc.CollectionDescs[0].UsagePage, 0x0D);
    EXPECT_EQ(desc.CollectionDescs[0].Usage, 0x02);
}

TEST_F(WineHidParser, FindsTheSwitchesAndTheAxesWithTheirRangesAndUnits) {
    HIDP_CAPS caps{};
    ASSERT_EQ(HidP_GetCaps(preparsed_, &caps), HIDP_STATUS_SUCCESS);
    std::vector<HIDP_BUTTON_CAPS> buttons(caps.NumberInputButtonCaps);
    USHORT count = caps.NumberInputButtonCaps;
    ASSERT_EQ(HidP_GetButtonCaps(HidP_Input, buttons.data(), &count, preparsed_),
              HIDP_STATUS_SUCCESS);
    std::vector<USAGE> switches;
    for (USHORT i = 0; i < count; ++i) {
        EXPECT_EQ(buttons[i].UsagePage, 0x0D);
        // A ranged cap stands for every usage from its minimum to its maximum, so each is added.
        if (buttons[i].IsRange) {
            for (USAGE u = buttons[i].Range.UsageMin; u <= buttons[i].Range.UsageMax; ++u)
                switches.push_back(u);
        } else {
            switches.push_back(buttons[i].NotRange.Usage);
        }
    }
    std::sort(switches.begin(), switches.end());
    // From the digitizer page: In Range, Invert, Tip Switch, Barrel Switch and Eraser.
    EXPECT_EQ(switches, (std::vector<USAGE>{0x32, 0x3C, 0x42, 0x44, 0x45}));

    struct Axis {
        USAGE page, usage;
        LONG logicalMin, logicalMax, physicalMin, physicalMax;
        ULONG units, exponent;
    };
    // The exponent nibble is 4-bit two's complement, so 0xD is -3 and 0xE is -2.
    const Axis axes[] = {
        {0x01, 0x30, 0, 32767, 0, 12000, 0x13, 0xD},       // X: inches, 10^-3
        {0x01, 0x31, 0, 32767, 0, 9000, 0x13, 0xD},        // Y
        {0x0D, 0x30, 0, 65535, 0, 0, 0, 0},                // tip pressure: no units
        {0x0D, 0x3D, -9000, 9000, -9000, 9000, 0x14, 0xE}, // X tilt: degrees, 10^-2
        {0x0D, 0x3E, -9000, 9000, -9000, 9000, 0x14, 0xE}, // Y tilt
        {0x0D, 0x41, 0, 35999, 0, 35999, 0x14, 0xE},       // twist
    };
    const auto values = InputValues();
    for (const Axis& a : axes) {
        auto it = values.find({a.page, a.usage});
        ASSERT_NE(it, values.end()) << std::hex << a.page << ":" << a.usage;
        const HIDP_VALUE_CAPS& v = it->second;
        // Every axis is 16 bits wide, which is why pressure can reach 65535 and tilt can span
        // -9000 to 9000.
        EXPECT_EQ(v.BitSize, 16) << a.usage;
        EXPECT_EQ(v.LogicalMin, a.logicalMin) << a.usage;
        EXPECT_EQ(v.LogicalMax, a.logicalMax) << a.usage;
        EXPECT_EQ(v.PhysicalMin, a.physicalMin) << a.usage;
        EXPECT_EQ(v.PhysicalMax, a.physicalMax) << a.usage;
        EXPECT_EQ(v.Units, a.units) << a.usage;
        EXPECT_EQ(v.UnitsExp, a.exponent) << a.usage;
    }
}

TEST_F(WineHidParser, DecodesAPenReportBackToItsValues) {
    // Arguments in order: switches, x, y, pressure, x tilt, y tilt, twist.
    HidPenReportBytes bytes =
        EncodeHidPenReport(BuildHidPenReport(0x11, 16384, 8192, 40000, -4500, 9000, 35999));
    auto* report = reinterpret_cast<PCHAR>(bytes.data());
    // usageCount goes in as the room for 8 usages and comes back as how many are down.
    USAGE usages[8];
    ULONG usageCount = 8;
    ASSERT_EQ(
        HidP_GetUsages(HidP_Input, 0x0D, 0, usages, &usageCount, preparsed_, report, bytes.size()),
        HIDP_STATUS_SUCCESS);
    std::vector<USAGE> down(usages, usages + usageCount);
    std::sort(down.begin(), down.end());
    // Switch byte 0x11 has two bits set, and exactly two switches read as down.
    EXPECT_EQ(down, (std::vector<USAGE>{0x32, 0x42})); // in range, tip

    auto raw = [&](USAGE page, USAGE usage) {
        ULONG value = 0;
        EXPECT_EQ(HidP_GetUsageValue(HidP_Input, page, 0, usage, &value, preparsed_, report,
                                     bytes.size()),
                  HIDP_STATUS_SUCCESS);
        return value;
    };
    auto scaled = [&](USAGE page, USAGE usage) {
        LONG value = 0;
        EXPECT_EQ(HidP_GetScaledUsageValue(HidP_Input, page, 0, usage, &value, preparsed_, report,
                                           bytes.size()),
                  HIDP_STATUS_SUCCESS);
        return value;
    };
    EXPECT_EQ(raw(0x01, 0x30), 16384u);
    // Scaling maps logical 0..32767 onto physical 0..12000, so 16384 × 12000 / 32767 ≈ 6000.2
    // comes out as 6000.
    EXPECT_EQ(scaled(0x01, 0x30), 6000); // half of 12 inches, in thousandths
    EXPECT_EQ(raw(0x01, 0x31), 8192u);
    EXPECT_EQ(raw(0x0D, 0x30), 40000u);
    // Tilt's logical and physical ranges match, so the scaled value equals the signed field. -4500
    // comes back negative through the scaled call.
    EXPECT_EQ(scaled(0x0D, 0x3D), -4500);
    EXPECT_EQ(scaled(0x0D, 0x3E), 9000);
    EXPECT_EQ(raw(0x0D, 0x41), 35999u);
    // The wrapper the pen runner shows reports with reads the same.
    EXPECT_EQ(parser_->DecodeInput(bytes),
              BuildHidPenReport(0x11, 16384, 8192, 40000, -4500, 9000, 35999));
    // One byte short of the 14-byte report decodes to nothing.
    EXPECT_FALSE(parser_->DecodeInput(std::span(bytes).first(13)).has_value());
}

} // namespace
} // namespace quillspring::pen
