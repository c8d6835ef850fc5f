/*
 * Builds, encodes and decodes the 14-byte pen report, and brings a device's coordinate, tilt and
 * twist into the report's ranges. The encoder writes the fields in offset order through a
 * ByteWriter, and the decoder reads them back in that same order. Any change to one must be made
 * to the other.
 */
#include "common/hid_pen_report.h"

#include <algorithm>
#include <vector>

#include "common/byte_io.h"

namespace quillspring {

HidPenReport BuildHidPenReport(uint8_t switches, uint16_t x, uint16_t y, uint16_t pressure,
                               int16_t tiltX, int16_t tiltY, uint16_t twist) {
    return HidPenReport{kHidPenInputReportId, switches, x, y, pressure, tiltX, tiltY, twist};
}

HidPenReportBytes EncodeHidPenReport(const HidPenReport& report) {
    std::vector<uint8_t> out;
    out.reserve(kHidPenReportSize);
    ByteWriter writer(out);
    writer.WriteU8(report.reportId);
    writer.WriteU8(report.switches);
    writer.WriteU16Le(report.x);
    writer.WriteU16Le(report.y);
    writer.WriteU16Le(report.pressure);
    writer.WriteI16Le(report.tiltX);
    writer.WriteI16Le(report.tiltY);
    writer.WriteU16Le(report.twist);
    HidPenReportBytes bytes{};
    // The writes total 1+1+6×2 = 14 bytes, so this copy fills the whole array.
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

std::optional<HidPenReport> DecodeHidPenReport(std::span<const uint8_t> bytes) {
    // Only the length is checked here; with exactly 14 bytes every read below succeeds, so ok
    // stays true.
    if (bytes.size() != kHidPenReportSize) return std::nullopt;
    ByteReader reader(bytes);
    HidPenReport report;
    bool ok = reader.ReadU8(report.reportId);
    ok = ok && reader.ReadU8(report.switches);
    ok = ok && reader.ReadU16Le(report.x);
    ok = ok && reader.ReadU16Le(report.y);
    ok = ok && reader.ReadU16Le(report.pressure);
    ok = ok && reader.ReadI16Le(report.tiltX);
    ok = ok && reader.ReadI16Le(report.tiltY);
    ok = ok && reader.ReadU16Le(report.twist);
    if (!ok) return std::nullopt;
    return report;
}

uint16_t PenReportCoordinate(uint16_t deviceCoordinate) {
    // Halving maps 0..65535 onto 0..32767: 65535 gives 32767, 32768 gives 16384, and 1 gives 0.
    return static_cast<uint16_t>(deviceCoordinate >> 1);
}

int16_t PenReportTilt(int16_t deviceTilt) {
    // Only out-of-range values change: -12000 gives -9000, and -4500 is kept.
    return std::clamp<int16_t>(deviceTilt, -kPenTiltLimit, kPenTiltLimit);
}

uint16_t PenReportTwist(uint16_t deviceTwist) {
    // Twist wraps rather than clamps: 40000 gives 4000, 36000 gives 0, and 65535 gives 29535.
    return static_cast<uint16_t>(deviceTwist % kPenTwistLimit);
}

} // namespace quillspring
