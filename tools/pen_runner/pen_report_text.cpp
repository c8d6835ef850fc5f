/*
 * Turns a decoded HID pen report into text: the readable line, rows of raw bytes in hex, and the
 * plain numbers of a stroke file. Each function works only on its argument and keeps no state.
 */
#include "tools/pen_runner/pen_report_text.h"

#include <cstdio>

namespace quillspring::pen_runner {

std::string DescribePenReport(const HidPenReport& report) {
    struct Switch {
        uint8_t bit;
        const char* name;
    };
    // Names are appended in this table's order, not bit order, so a report with several switches
    // always lists them in the same sequence.
    static constexpr Switch kSwitches[] = {{kPenSwitchInRange, "range"},
                                           {kPenSwitchTip, "tip"},
                                           {kPenSwitchBarrel, "barrel"},
                                           {kPenSwitchInvert, "invert"},
                                           {kPenSwitchEraser, "eraser"}};
    std::string text = "pen:";
    for (const Switch& s : kSwitches) {
        if (report.switches & s.bit) text += std::string(" ") + s.name;
    }
    // The test is on the low five bits only, so "out" appears just when none of those bits is set,
    // as with switches 0x00.
    if ((report.switches & 0x1F) == 0) text += " out";
    char fields[128];
    std::snprintf(fields, sizeof fields, " x=%u y=%u p=%u tilt=%d,%d twist=%u", report.x, report.y,
                  report.pressure, report.tiltX, report.tiltY, report.twist);
    return text + fields;
}

std::string HexLines(std::span<const uint8_t> bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        // The first byte gets a two-space indent, every sixteenth one starts a new indented row,
        // and the rest are split by one space; empty input returns "".
        text += (i % 16 == 0 ? (i == 0 ? "  " : "\n  ") : " ");
        text += hex;
    }
    return text;
}

std::string StrokeLine(const HidPenReport& report) {
    char line[64];
    std::snprintf(line, sizeof line, "%u %u %u %u", report.x, report.y, report.pressure,
                  report.switches);
    return line;
}

} // namespace quillspring::pen_runner
