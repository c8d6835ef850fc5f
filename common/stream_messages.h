// The payloads of the device-stream messages that the display driver writes or reads, with their
// builders (whole messages, header included, unless the name says payload) and parsers (of a
// payload, as a reader gets it from ReadFrame). The driver uses the builders of its own messages
// and the parsers of the device's; the host and test devices use the other half. Parsers apply the
// driver's acceptance rules: a payload shorter than its layout is refused, bytes behind it are
// ignored, and TimeSync must be exactly 8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/guid.h"
#include "common/stream_framing.h"

namespace quillspring {

// ---- Records shared by several messages

// A region of the monitor, each field a fraction in units of 1/65535.
struct Viewport {
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t w = 0xFFFF;
    uint16_t h = 0xFFFF;

    friend bool operator==(const Viewport&, const Viewport&) = default;
};
inline constexpr Viewport kFullViewport{0, 0, 0xFFFF, 0xFFFF};
// One 64-bit value, so that a viewport can be stored and read atomically.
uint64_t PackViewport(const Viewport& viewport);
Viewport UnpackViewport(uint64_t packed);

// ClientCaps featureMask bits. Bit 1 (audio) is read by the host only.
inline constexpr uint32_t kClientCapsFrameChunk = 1u << 0;
inline constexpr uint32_t kClientCapsAudio = 1u << 1;
inline constexpr uint32_t kClientCapsHevc = 1u << 2;
inline constexpr uint32_t kClientCapsHardwareCursor = 1u << 4;

// The Hello encoderKind codes.
enum class EncoderKind : uint8_t {
    NotBound = 0,
    Nvenc = 1,
    MediaFoundationHardware = 2,
    Software = 3,
    None = 4, // no encoder: no picture will follow
};

// ---- Messages the driver writes

inline constexpr uint8_t kHelloVersion = 2;
inline constexpr size_t kHelloPayloadSize = 32;
inline constexpr uint8_t kHelloFlagPlaceholder = 1u << 0; // set only by the host

struct HelloMessage {
    uint8_t version = kHelloVersion;
    bool isHevc = false;
    uint8_t flags = 0;
    uint8_t encoderKind = 0; // an EncoderKind code
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fpsNum = 0;
    uint32_t fpsDen = 0;
    uint32_t bitrateBps = 0;
    uint64_t qpcFrequency = 0;

    friend bool operator==(const HelloMessage&, const HelloMessage&) = default;
};
std::vector<uint8_t> BuildHelloMessage(const HelloMessage& hello);
std::optional<HelloMessage> ParseHello(std::span<const uint8_t> payload);

// VideoFrame: u64 capture time, u8 keyframe, 3 zero bytes, then one encoded access unit.
inline constexpr size_t kVideoFramePrefixSize = 12;
struct VideoFrameView {
    uint64_t captureTime = 0;
    bool keyframe = false;
    std::span<const uint8_t> data;
};
// Rebuilds message in place (its allocation is reused from frame to frame).
void BuildVideoFrameMessage(std::vector<uint8_t>& message, uint64_t captureTime, bool keyframe,
                            std::span<const uint8_t> data);
// Refuses a payload without at least one byte of access unit.
std::optional<VideoFrameView> ParseVideoFrame(std::span<const uint8_t> payload);

// TimeSync: the device sends its own u64 time; the driver echoes it with its counter.
inline constexpr size_t kTimeSyncRequestSize = 8;
struct TimeSyncReply {
    uint64_t echoedDeviceTime = 0;
    uint64_t driverCounter = 0;
};
std::vector<uint8_t> BuildTimeSyncRequestMessage(uint64_t deviceTime);
std::optional<uint64_t> ParseTimeSyncRequest(std::span<const uint8_t> payload);
std::vector<uint8_t> BuildTimeSyncReplyMessage(uint64_t echoedDeviceTime, uint64_t driverCounter);
std::optional<TimeSyncReply> ParseTimeSyncReply(std::span<const uint8_t> payload);

inline constexpr uint8_t kAdvisoryFlagManyDisplays = 1u << 0;
inline constexpr uint8_t kAdvisoryFlagDegraded = 1u << 1;
struct AdvisoryMessage {
    uint8_t activeDisplays = 0;
    uint8_t threshold = 0;
    uint8_t poolCeiling = 0;
    uint8_t flags = 0;

    friend bool operator==(const AdvisoryMessage&, const AdvisoryMessage&) = default;
};
// Bit 0 when a threshold is set and reached, bit 1 while degraded.
uint8_t AdvisoryFlags(uint8_t activeDisplays, uint8_t threshold, bool degraded);
std::vector<uint8_t> BuildAdvisoryMessage(const AdvisoryMessage& advisory);
std::optional<AdvisoryMessage> ParseAdvisory(std::span<const uint8_t> payload);

std::vector<uint8_t> BuildDisplayIdMessage(const Guid& containerId);
std::optional<Guid> ParseDisplayId(std::span<const uint8_t> payload);

// FrameChunk: a VideoFrame payload longer than one piece goes in pieces of at most 16384 bytes
// when the device has asked for chunks.
inline constexpr uint32_t kFrameChunkPieceSize = 16384;
inline constexpr size_t kFrameChunkPrefixSize = 16;
struct FrameChunkView {
    uint32_t frameSeq = 0;
    uint32_t totalLength = 0;
    uint32_t offset = 0;
    bool last = false;
    std::span<const uint8_t> data;
};
bool SendsAsFrameChunks(uint32_t featureMask, size_t videoFramePayloadSize);
// The piece of videoFramePayload that starts at offset (a multiple of the piece size, below the
// payload's size), as a whole FrameChunk message.
std::vector<uint8_t> BuildFrameChunkMessage(std::span<const uint8_t> videoFramePayload,
                                            uint32_t frameSeq, uint32_t offset);
// Refuses a piece whose header contradicts its own data (wrong length, offset past the end,
// a last flag that does not match).
std::optional<FrameChunkView> ParseFrameChunk(std::span<const uint8_t> payload);

// Puts VideoFrame payloads back together from their pieces, as a device does. Pieces of one frame
// come in order; other messages may come between them.
class FrameChunkAssembler {
public:
    enum class Result { Incomplete, Complete, Invalid };

    explicit FrameChunkAssembler(uint32_t maxTotalLength = 64u << 20)
        : maxTotalLength_(maxTotalLength) {}

    // Complete leaves the whole payload in Frame() until the next Add; Invalid drops the frame.
    Result Add(std::span<const uint8_t> chunkPayload);
    std::span<const uint8_t> Frame() const { return frame_; }
    uint32_t FrameSeq() const { return frameSeq_; }

private:
    uint32_t maxTotalLength_;
    std::vector<uint8_t> frame_;
    uint32_t frameSeq_ = 0;
    uint32_t totalLength_ = 0;
    bool inFrame_ = false;
};

// CursorShape: a header and width x height premultiplied BGRA pixels, rows top to bottom.
inline constexpr size_t kCursorShapePrefixSize = 16;
inline constexpr uint8_t kCursorShapeFlagPresent = 1u << 0;
inline constexpr uint8_t kCursorShapeFlagInverted = 1u << 1;
struct CursorShapeHeader {
    uint32_t shapeId = 0;
    uint8_t flags = kCursorShapeFlagPresent;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hotX = 0;
    uint16_t hotY = 0;

    friend bool operator==(const CursorShapeHeader&, const CursorShapeHeader&) = default;
};
struct CursorShapeView {
    CursorShapeHeader header;
    std::span<const uint8_t> pixels;
};
// Empty when pixels is not exactly width x height x 4 bytes.
std::vector<uint8_t> BuildCursorShapePayload(const CursorShapeHeader& header,
                                             std::span<const uint8_t> pixels);
std::optional<CursorShapeView> ParseCursorShape(std::span<const uint8_t> payload);

inline constexpr size_t kCursorPositionPayloadSize = 24;
struct CursorPositionMessage {
    uint32_t shapeId = 0;
    int32_t x = 0;
    int32_t y = 0;
    bool visible = false;
    uint64_t time = 0;

    friend bool operator==(const CursorPositionMessage&, const CursorPositionMessage&) = default;
};
std::vector<uint8_t> BuildCursorPositionPayload(uint32_t shapeId, int32_t x, int32_t y,
                                                bool visible, uint64_t time);
std::optional<CursorPositionMessage> ParseCursorPosition(std::span<const uint8_t> payload);

// ViewportAck carries the Viewport layout; ParseViewport reads it.
std::vector<uint8_t> BuildViewportAckMessage(const Viewport& viewport);

// ---- Messages the driver reads

struct ClientModeRequest {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshHz = 0;

    friend bool operator==(const ClientModeRequest&, const ClientModeRequest&) = default;
};
std::vector<uint8_t> BuildClientModeMessage(const ClientModeRequest& mode);
std::optional<ClientModeRequest> ParseClientMode(std::span<const uint8_t> payload);

std::vector<uint8_t> BuildClientCapsMessage(uint32_t featureMask);
std::optional<uint32_t> ParseClientCaps(std::span<const uint8_t> payload);

std::vector<uint8_t> BuildViewportMessage(const Viewport& viewport);
std::optional<Viewport> ParseViewport(std::span<const uint8_t> payload);

} // namespace quillspring
