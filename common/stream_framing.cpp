/*
 * Encodes and parses the stream's 5-byte frame header, a u8 type at offset 0 and a u32
 * little-endian length at offset 1, and builds whole frames. ReadFrame examines only the front of
 * a buffer. It reports Complete with a payload view and a used byte count, NeedMore, or Invalid.
 * The caller consumes used bytes before asking again.
 */
#include "common/stream_framing.h"

#include "common/byte_io.h"

namespace quillspring {

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t type, uint32_t length) {
    std::array<uint8_t, kFrameHeaderSize> header{};
    header[0] = type;
    StoreU32Le(header.data() + 1, length);
    return header;
}

FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes) {
    return FrameHeader{bytes[0], LoadU32Le(bytes.data() + 1)};
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload) {
    const auto header = EncodeFrameHeader(type, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
}

void AppendFrame(std::vector<uint8_t>& out, StreamMessageType type,
                 std::span<const uint8_t> payload) {
    AppendFrame(out, static_cast<uint8_t>(type), payload);
}

std::vector<uint8_t> MakeFrame(StreamMessageType type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(kFrameHeaderSize + payload.size());
    // The vector is reserved in advance, so the two appends allocate once.
    AppendFrame(out, type, payload);
    return out;
}

FrameView ReadFrame(std::span<const uint8_t> bytes, uint32_t maxPayload) {
    FrameView view;
    // Fewer than 5 bytes leaves the default NeedMore.
    if (bytes.size() < kFrameHeaderSize) return view;
    const FrameHeader header = DecodeFrameHeader(bytes.first<kFrameHeaderSize>());
    // The cap is checked before the payload is waited for, so a garbage header fails at once
    // instead of leaving the reader waiting on bytes that never arrive.
    if (header.length > maxPayload) {
        view.status = FrameStatus::Invalid;
        return view;
    }
    // Example: a header announcing 10 bytes gives NeedMore with 12 bytes present, and Complete
    // with used 15 once 15 are present.
    if (bytes.size() - kFrameHeaderSize < header.length) return view;
    view.status = FrameStatus::Complete;
    view.type = header.type;
    // The payload view borrows from bytes, so it is valid only while that buffer lives.
    view.payload = bytes.subspan(kFrameHeaderSize, header.length);
    view.used = kFrameHeaderSize + header.length;
    return view;
}

} // namespace quillspring
