/*
 * Frames usbmux requests and reads framed replies. BuildUsbmuxPacket puts the 16-byte header in
 * front of a payload. ReadUsbmuxFrame examines a stream prefix through DecodeUsbmuxHeader, which
 * refuses out-of-range lengths, before slicing out the payload.
 */
#include "host/usbmux/usbmux_packet.h"

#include <cassert>

#include "common/byte_io.h"

namespace quillspring {

std::vector<uint8_t> BuildUsbmuxPacket(std::string_view payload, uint32_t tag) {
    // Keeps the total within kUsbmuxMaxPacketSize, so the u32 length written below cannot wrap.
    assert(payload.size() <= kUsbmuxMaxPacketSize - kUsbmuxHeaderSize);
    std::vector<uint8_t> packet;
    packet.reserve(kUsbmuxHeaderSize + payload.size());
    ByteWriter writer(packet);
    writer.WriteU32Le(static_cast<uint32_t>(kUsbmuxHeaderSize + payload.size()));
    writer.WriteU32Le(kUsbmuxVersion);
    writer.WriteU32Le(kUsbmuxPlistMessage);
    writer.WriteU32Le(tag);
    writer.WriteBytes({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    return packet;
}

std::optional<UsbmuxHeader> DecodeUsbmuxHeader(std::span<const uint8_t, kUsbmuxHeaderSize> bytes) {
    UsbmuxHeader header;
    ByteReader reader(bytes);
    if (!reader.ReadU32Le(header.totalLength) || !reader.ReadU32Le(header.version) ||
        !reader.ReadU32Le(header.messageType) || !reader.ReadU32Le(header.tag)) {
        return std::nullopt;
    }
    if (header.totalLength < kUsbmuxHeaderSize || header.totalLength > kUsbmuxMaxPacketSize) {
        return std::nullopt;
    }
    return header;
}

UsbmuxFrame ReadUsbmuxFrame(std::span<const uint8_t> bytes) {
    UsbmuxFrame frame;
    // With fewer than 16 bytes the frame keeps its default NeedMore status.
    if (bytes.size() < kUsbmuxHeaderSize) return frame;
    const std::optional<UsbmuxHeader> header = DecodeUsbmuxHeader(bytes.first<kUsbmuxHeaderSize>());
    if (!header) {
        frame.status = UsbmuxFrameStatus::Invalid;
        return frame;
    }
    frame.header = *header;
    // The decoded header is kept even while the payload is still short, and the status stays
    // NeedMore.
    if (bytes.size() < header->totalLength) return frame;
    frame.status = UsbmuxFrameStatus::Complete;
    frame.used = header->totalLength;
    const char* text = reinterpret_cast<const char*>(bytes.data());
    // The view points into the caller's bytes, so they must outlive the frame. For example, a
    // total length of 19 gives the 3 bytes that follow the header.
    frame.payload =
        std::string_view(text + kUsbmuxHeaderSize, header->totalLength - kUsbmuxHeaderSize);
    return frame;
}

} // namespace quillspring
