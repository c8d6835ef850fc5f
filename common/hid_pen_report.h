// The 14-byte pen report that the host writes to the virtual pen driver and that the driver hands
// Windows as its digitizer input report. Both sides compile this file, so its layout is the one
// place the host's writer and the driver's report descriptor meet.
//
// Wire layout (little-endian):
//   0  u8   reportId   1 as built (the digitizer's input report); 2 when written to the driver's
//                      vendor collection, whose output report it is
//   1  u8   switches   tip 0x01, barrel 0x02, invert 0x04, eraser 0x08, in range 0x10
//   2  u16  x          0..32767
//   4  u16  y          0..32767
//   6  u16  pressure   0..65535
//   8  s16  tiltX      -9000..9000 hundredths of a degree
//  10  s16  tiltY      -9000..9000 hundredths of a degree
//  12  u16  twist      0..35999 hundredths of a degree
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillspring {

inline constexpr size_t kHidPenReportSize = 14;
using HidPenReportBytes = std::array<uint8_t, kHidPenReportSize>;

inline constexpr uint8_t kHidPenInputReportId = 1;
inline constexpr uint8_t kHidPenOutputReportId = 2;

inline constexpr uint8_t kPenSwitchTip = 0x01;
inline constexpr uint8_t kPenSwitchBarrel = 0x02;
inline constexpr uint8_t kPenSwitchInvert = 0x04;
inline constexpr uint8_t kPenSwitchEraser = 0x08;
inline constexpr uint8_t kPenSwitchInRange = 0x10;

inline constexpr int16_t kPenTiltLimit = 9000;
inline constexpr uint16_t kPenTwistLimit = 36000; // twist is below this

// Field offsets; the driver's descriptor lays its fields out in this order.
namespace hid_pen_offset {
inline constexpr size_t kReportId = 0;
inline constexpr size_t kSwitches = 1;
inline constexpr size_t kX = 2;
inline constexpr size_t kY = 4;
inline constexpr size_t kPressure = 6;
inline constexpr size_t kTiltX = 8;
inline constexpr size_t kTiltY = 10;
inline constexpr size_t kTwist = 12;
} // namespace hid_pen_offset
static_assert(hid_pen_offset::kTwist + sizeof(uint16_t) == kHidPenReportSize);

struct HidPenReport {
    uint8_t reportId = kHidPenInputReportId;
    uint8_t switches = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t pressure = 0;
    int16_t tiltX = 0;
    int16_t tiltY = 0;
    uint16_t twist = 0;

    friend bool operator==(const HidPenReport&, const HidPenReport&) = default;
};

// A report with id 1 and the fields as given; the caller has already scaled them.
HidPenReport BuildHidPenReport(uint8_t switches, uint16_t x, uint16_t y, uint16_t pressure,
                               int16_t tiltX, int16_t tiltY, uint16_t twist);

HidPenReportBytes EncodeHidPenReport(const HidPenReport& report);
// Exactly 14 bytes; any id and switch byte are accepted (the reader judges them).
std::optional<HidPenReport> DecodeHidPenReport(std::span<const uint8_t> bytes);

// The device's coordinate and angles as the report carries them: x and y halved (0..65535 to
// 0..32767), tilt clamped to +-90 degrees, twist reduced below 360 degrees.
uint16_t PenReportCoordinate(uint16_t deviceCoordinate);
int16_t PenReportTilt(int16_t deviceTilt);
uint16_t PenReportTwist(uint16_t deviceTwist);

} // namespace quillspring
