// How the pen runner shows what Windows sees: an input report as one line, the report descriptor
// as hex, the device attributes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/hid_pen_report.h"

namespace quillspring::pen_runner {

// "pen: range tip x=16384 y=8192 p=40000 tilt=-4500,9000 twist=35999"; the switches are named in
// report order (range tip barrel invert eraser), "out" when none is set.
std::string DescribePenReport(const HidPenReport& report);

// Lines of 16 bytes in hex: "  05 0D 09 02 ...".
std::string HexLines(std::span<const uint8_t> bytes);

// One stroke-file line: "x y pressure switches" in decimal, for the strokes picture.
std::string StrokeLine(const HidPenReport& report);

} // namespace quillspring::pen_runner
