/*
 * Checks the report id, drops a repeated id byte only when more than 13 bytes start with it,
 * refuses fewer than 13 bytes, and builds the input report as id 1 followed by the 13 payload
 * bytes.
 */
#include "drivers/pen/output_report.h"

#include <algorithm>

namespace quillspring::pen {

OutputReportResult ToInputReport(uint8_t reportId, std::span<const uint8_t> bytes) {
    OutputReportResult result;
    if (reportId != kHidPenOutputReportId) {
        result.status = OutputReportStatus::WrongReportId;
        return result;
    }
    // Exactly 13 bytes that start with the id stay whole as payload. A longer buffer not starting
    // with it keeps its first 13 bytes.
    if (bytes.size() > kPenOutputPayloadSize && bytes[0] == kHidPenOutputReportId) {
        bytes = bytes.subspan(1);
    } else if (bytes.size() < kPenOutputPayloadSize) {
        result.status = OutputReportStatus::TooShort;
        return result;
    }
    result.inputReport[hid_pen_offset::kReportId] = kHidPenInputReportId;
    std::copy_n(bytes.begin(), kPenOutputPayloadSize, result.inputReport.begin() + 1);
    return result;
}

} // namespace quillspring::pen
