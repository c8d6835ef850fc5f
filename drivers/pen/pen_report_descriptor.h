// What the pen driver tells the HID class about itself: its report descriptor (a digitizer pen
// with input report 1, and a vendor collection whose 13-byte output report 2 the host writes),
// the HID descriptor that announces it, and the device attributes. Constants only; the driver's
// I/O control handlers copy them out byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillspring::pen {

inline constexpr size_t kPenReportDescriptorSize = 153;
inline constexpr size_t kPenHidDescriptorSize = 9;
inline constexpr size_t kPenDeviceAttributesSize = 32;

inline constexpr uint16_t kPenVendorId = 0x0B4E;
inline constexpr uint16_t kPenProductId = 0x0001;
inline constexpr uint16_t kPenVersionNumber = 0x0200;

extern const std::array<uint8_t, kPenReportDescriptorSize> kPenReportDescriptor;
// bLength 9, type 0x21, HID 1.00, country 0, one report descriptor of 153 bytes.
extern const std::array<uint8_t, kPenHidDescriptorSize> kPenHidDescriptor;
// Size 32, VendorID, ProductID, VersionNumber, the rest zero.
extern const std::array<uint8_t, kPenDeviceAttributesSize> kPenDeviceAttributes;

} // namespace quillspring::pen
