/*
 * Table-driven tests of ToInputReport. Each case gives a report id and bytes, the expected status
 * and, when Ok, the expected 14-byte input report. The cases cover a bare payload and a payload
 * behind its id. They also cover 14 bytes not starting with the id, 13 bytes starting with 2,
 * short and empty buffers, and wrong ids.
 */
#include "drivers/pen/output_report.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace quillspring::pen {
namespace {

// The 13 bytes after the id: switches 0x11, x 0x1234, y 0x0567, pressure 0x8000, tilt -1 and 2,
// twist 3.
const std::vector<uint8_t> kPayload = {0x11, 0x34, 0x12, 0x67, 0x05, 0x00, 0x80,
                                       0xFF, 0xFF, 0x02, 0x00, 0x03, 0x00};
const HidPenReportBytes kExpectedInput = {0x01, 0x11, 0x34, 0x12, 0x67, 0x05, 0x00,
                                          0x80, 0xFF, 0xFF, 0x02, 0x00, 0x03, 0x00};

// Builds rest.size()+1 copies of first, then overwrites from index 1, so Prefixed(0x02, kPayload)
// is 0x02 followed by the 13 payload bytes.
std::vector<uint8_t> Prefixed(uint8_t first, const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> out(rest.size() + 1, first);
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

struct OutputCase {
    const char* name;
    uint8_t reportId;
    std::vector<uint8_t> bytes;
    OutputReportStatus status;
    HidPenReportBytes input;
};

// gtest prints a parameter with this in failure messages, so a failing case shows its name rather
// than its bytes.
void PrintTo(const OutputCase& c, std::ostream* os) {
    *os << c.name;
}

class OutputReportConversion : public testing::TestWithParam<OutputCase> {};

TEST_P(OutputReportConversion, GivesTheInputReportOrTheRefusal) {
    const OutputCase& c = GetParam();
    const OutputReportResult result = ToInputReport(c.reportId, c.bytes);
    EXPECT_EQ(result.status, c.status);
    // The input report is compared only for Ok cases; refusals carry an empty expected report.
    if (c.status == OutputReportStatus::Ok) {
        EXPECT_EQ(result.inputReport, c.input);
    }
}

// The first byte followed by the payload's first 12 bytes. ThirteenFrom(0x07) is 0x07, 0x11, 0x34,
// …, 0x00, 0x03, with the payload's final 0x00 cut off.
std::vector<uint8_t> ThirteenFrom(uint8_t first) {
    std::vector<uint8_t> v = Prefixed(first, kPayload);
    v.resize(13);
    return v;
}

// out{0x01} sets the id and zero-fills the rest before the 13 bytes are copied in after it.
HidPenReportBytes InputOf(const std::vector<uint8_t>& thirteen) {
    HidPenReportBytes out{0x01};
    std::copy(thirteen.begin(), thirteen.end(), out.begin() + 1);
    return out;
}

// The lambda turns each case's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputReportConversion,
    testing::Values(
        OutputCase{"ThirteenBytes", 2, kPayload, OutputReportStatus::Ok, kExpectedInput},
        OutputCase{"FourteenWithTheId", 2, Prefixed(0x02, kPayload), OutputReportStatus::Ok,
                   kExpectedInput},
        // 14 bytes not starting with the id: the first 13 are the payload.
        OutputCase{"FourteenWithoutTheId", 2, Prefixed(0x07, kPayload), OutputReportStatus::Ok,
                   InputOf(ThirteenFrom(0x07))},
        // Thirteen bytes starting with 2 are a payload whose switch byte is 2 (barrel).
        OutputCase{"ThirteenStartingWithTwo", 2, ThirteenFrom(0x02), OutputReportStatus::Ok,
                   InputOf(ThirteenFrom(0x02))},
        OutputCase{"Twelve",
                   2,
                   std::vector<uint8_t>(kPayload.begin(), kPayload.end() - 1),
                   OutputReportStatus::TooShort,
                   {}},
        OutputCase{"Empty", 2, {}, OutputReportStatus::TooShort, {}},
        OutputCase{
            "ReportIdOne", 1, Prefixed(0x02, kPayload), OutputReportStatus::WrongReportId, {}},
        OutputCase{"ReportIdZero", 0, kPayload, OutputReportStatus::WrongReportId, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillspring::pen
