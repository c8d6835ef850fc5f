// Turns an output report the host wrote to the vendor collection into the digitizer's input
// report. The framework gives the report id apart from the bytes (the low byte of the output
// buffer's length, as the UMDF HID pass-through hands output reports down); the bytes may or may
// not start with the id again.
#pragma once

#include <cstdint>
#include <span>

#include "common/hid_pen_report.h"

namespace quillspring::pen {

// 13: the output report without its id byte.
inline constexpr size_t kPenOutputPayloadSize = kHidPenReportSize - 1;

enum class OutputReportStatus : uint8_t {
    Ok,
    WrongReportId, // not the vendor collection's report 2
    TooShort,      // fewer than 13 bytes
};

struct OutputReportResult {
    OutputReportStatus status = OutputReportStatus::Ok;
    HidPenReportBytes inputReport{}; // valid when status is Ok
};

// 14 or more bytes that start with 2: the id byte is skipped; otherwise the first 13 bytes are the
// payload. The input report is id 1 followed by those 13 bytes.
OutputReportResult ToInputReport(uint8_t reportId, std::span<const uint8_t> bytes);

} // namespace quillspring::pen
