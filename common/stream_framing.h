// The framing of the device stream, which the display driver, the host and the device all speak:
// every message in either direction is a u8 type, a u32 little-endian payload length and exactly
// that many payload bytes. There is no magic, sequence number or checksum, so a reader's only
// defence against garbage is its cap on the announced length; each reader picks its own cap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

enum class StreamMessageType : uint8_t {
    Hello = 1,
    AudioFrame = 2,
    VideoFrame = 3,
    KeyframeRequest = 5,
    TimeSync = 6,
    Resync = 7,
    Advisory = 8,
    Bye = 9,
    DisplayId = 11,
    FrameChunk = 12,
    ForegroundApp = 13,
    CursorShape = 14,
    CursorPosition = 15,
    Input = 16,
    InputCaps = 18,
    ClientMode = 19,
    ClientName = 20,
    ClientCaps = 21,
    KeyCombo = 22,
    Viewport = 23,
    ViewportAck = 24,
    DriverStatus = 26,
    HostTransports = 27,
    PeerVersion = 32,
};

inline constexpr size_t kFrameHeaderSize = 5;
// The largest payload the display driver reads; a longer announced length ends the connection.
inline constexpr uint32_t kDriverMaxPayload = 0x100000;

struct FrameHeader {
    uint8_t type = 0; // a StreamMessageType value, or an unassigned one that readers skip
    uint32_t length = 0;
};

std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t type, uint32_t length);
FrameHeader DecodeFrameHeader(std::span<const uint8_t, kFrameHeaderSize> bytes);

// Appends one whole message (header and payload) to out.
void AppendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload);
void AppendFrame(std::vector<uint8_t>& out, StreamMessageType type,
                 std::span<const uint8_t> payload);
std::vector<uint8_t> MakeFrame(StreamMessageType type, std::span<const uint8_t> payload = {});

enum class FrameStatus {
    Complete, // a whole message is there: type, payload and the bytes it used
    NeedMore, // a prefix of a valid message; read more and ask again
    Invalid,  // the header announces more than the reader's cap; the stream cannot be trusted
};

struct FrameView {
    FrameStatus status = FrameStatus::NeedMore;
    uint8_t type = 0;
    std::span<const uint8_t> payload; // points into the bytes given to ReadFrame
    size_t used = 0;                  // header and payload, when complete
};

// Looks at the start of bytes for one message whose payload is at most maxPayload bytes.
FrameView ReadFrame(std::span<const uint8_t> bytes, uint32_t maxPayload);

} // namespace quillspring
