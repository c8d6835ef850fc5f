// The usbmux packet of Apple Mobile Device Service: a 16-byte header of four little-endian u32
// fields (total length, version, message type, tag) followed by a property-list payload. The host
// writes requests with BuildUsbmuxPacket and accepts a reply only when its total length lies in
// [16, 8 MiB]; the version, type and tag of a reply are not checked, since the service's values
// are its own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillspring {

inline constexpr size_t kUsbmuxHeaderSize = 16;
inline constexpr uint32_t kUsbmuxMaxPacketSize = 0x800000;
inline constexpr uint32_t kUsbmuxVersion = 1;
inline constexpr uint32_t kUsbmuxPlistMessage = 8;
inline constexpr uint32_t kUsbmuxListDevicesTag = 1;
inline constexpr uint32_t kUsbmuxConnectTag = 2;

struct UsbmuxHeader {
    uint32_t totalLength = 0;
    uint32_t version = 0;
    uint32_t messageType = 0;
    uint32_t tag = 0;
};

// Header and payload, as one buffer for one send.
std::vector<uint8_t> BuildUsbmuxPacket(std::string_view payload, uint32_t tag);

// The header's fields; none when its total length lies outside [16, kUsbmuxMaxPacketSize].
std::optional<UsbmuxHeader> DecodeUsbmuxHeader(std::span<const uint8_t, kUsbmuxHeaderSize> bytes);

enum class UsbmuxFrameStatus { Complete, NeedMore, Invalid };

struct UsbmuxFrame {
    UsbmuxFrameStatus status = UsbmuxFrameStatus::NeedMore;
    UsbmuxHeader header;
    size_t used = 0;          // bytes of the input the frame took, when Complete
    std::string_view payload; // points into the input, when Complete
};

// Reads the first packet of a byte stream: complete (with the bytes it used), need more, or
// invalid (a header whose total length is out of range, known as soon as 16 bytes are there).
UsbmuxFrame ReadUsbmuxFrame(std::span<const uint8_t> bytes);

} // namespace quillspring
