/*
 * Builds and parses the device-stream payloads as little-endian fields, writing through ByteWriter
 * and reading through ByteReader. Whole-message builders put the five-byte frame header in front;
 * the CursorShape and CursorPosition builders return the payload alone. A parser returns nullopt
 * when a read runs past the payload, and views hold spans into the caller's payload, so that
 * buffer must outlive them. FrameChunkAssembler takes FrameChunk payloads one at a time and keeps
 * the frame it is gathering between calls.
 */
#include "common/stream_messages.h"

#include <algorithm>

#include "common/byte_io.h"

namespace quillspring {
namespace {

// Builds a whole message whose payload the writer fills.
template <typename Fill>
std::vector<uint8_t> BuildMessage(StreamMessageType type, size_t payloadSize, Fill fill) {
    // The header's length comes from payloadSize, not from what fill writes, so each fill must
    // write exactly payloadSize bytes after the header or the framed length will not match the
    // payload.
    std::vector<uint8_t> message;
    message.reserve(kFrameHeaderSize + payloadSize);
    const auto header =
        EncodeFrameHeader(static_cast<uint8_t>(type), static_cast<uint32_t>(payloadSize));
    message.assign(header.begin(), header.end());
    ByteWriter writer(message);
    fill(writer);
    return message;
}

void WriteViewport(ByteWriter& w, const Viewport& v) {
    w.WriteU16Le(v.x);
    w.WriteU16Le(v.y);
    w.WriteU16Le(v.w);
    w.WriteU16Le(v.h);
}

} // namespace

// x takes bits 0 to 15, y 16 to 31, w 32 to 47 and h 48 to 63; kFullViewport packs to
// 0xFFFFFFFF00000000.
uint64_t PackViewport(const Viewport& v) {
    return static_cast<uint64_t>(v.x) | (static_cast<uint64_t>(v.y) << 16) |
           (static_cast<uint64_t>(v.w) << 32) | (static_cast<uint64_t>(v.h) << 48);
}

Viewport UnpackViewport(uint64_t packed) {
    // Each cast keeps the low 16 bits of the shifted value, undoing PackViewport field by field.
    return Viewport{static_cast<uint16_t>(packed), static_cast<uint16_t>(packed >> 16),
                    static_cast<uint16_t>(packed >> 32), static_cast<uint16_t>(packed >> 48)};
}

std::vector<uint8_t> BuildHelloMessage(const HelloMessage& hello) {
    // Four u8, five u32 and one u64 make 4 + 20 + 8 = 32 bytes, the size the header declares.
    return BuildMessage(StreamMessageType::Hello, kHelloPayloadSize, [&](ByteWriter& w) {
        w.WriteU8(hello.version);
        w.WriteU8(hello.isHevc ? 1 : 0);
        w.WriteU8(hello.flags);
        w.WriteU8(hello.encoderKind);
        w.WriteU32Le(hello.width);
        w.WriteU32Le(hello.height);
        w.WriteU32Le(hello.fpsNum);
        w.WriteU32Le(hello.fpsDen);
        w.WriteU32Le(hello.bitrateBps);
        w.WriteU64Le(hello.qpcFrequency);
    });
}

std::optional<HelloMessage> ParseHello(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    HelloMessage hello;
    uint8_t isHevc = 0;
    // The reads stop at the first one that runs short; bytes after the 32 are not examined.
    if (!r.ReadU8(hello.version) || !r.ReadU8(isHevc) || !r.ReadU8(hello.flags) ||
        !r.ReadU8(hello.encoderKind) || !r.ReadU32Le(hello.width) || !r.ReadU32Le(hello.height) ||
        !r.ReadU32Le(hello.fpsNum) || !r.ReadU32Le(hello.fpsDen) ||
        !r.ReadU32Le(hello.bitrateBps) || !r.ReadU64Le(hello.qpcFrequency)) {
        return std::nullopt;
    }
    // Only the byte value 1 reads as HEVC; 0 and any other value read as false.
    hello.isHevc = isHevc == 1;
    return hello;
}

void BuildVideoFrameMessage(std::vector<uint8_t>& message, uint64_t captureTime, bool keyframe,
                            std::span<const uint8_t> data) {
    const size_t payloadSize = kVideoFramePrefixSize + data.size();
    // resize keeps the vector's existing allocation when it is large enough, and every byte is
    // then overwritten through p, header included.
    message.resize(kFrameHeaderSize + payloadSize);
    uint8_t* p = message.data();
    const auto header = EncodeFrameHeader(static_cast<uint8_t>(StreamMessageType::VideoFrame),
                                          static_cast<uint32_t>(payloadSize));
    std::copy(header.begin(), header.end(), p);
    p += kFrameHeaderSize;
    StoreU64Le(p, captureTime);
    // Payload layout: capture time at 0 to 7, keyframe at 8, zeros at 9 to 11, access unit from
    // 12.
    p[8] = keyframe ? 1 : 0;
    p[9] = p[10] = p[11] = 0;
    std::copy(data.begin(), data.end(), p + kVideoFramePrefixSize);
}

std::optional<VideoFrameView> ParseVideoFrame(std::span<const uint8_t> payload) {
    // With <=, a payload of exactly 12 bytes, a prefix and no access unit, is refused.
    if (payload.size() <= kVideoFramePrefixSize) return std::nullopt;
    VideoFrameView view;
    view.captureTime = LoadU64Le(payload.data());
    view.keyframe = payload[8] == 1;
    view.data = payload.subspan(kVideoFramePrefixSize);
    return view;
}

std::vector<uint8_t> BuildTimeSyncRequestMessage(uint64_t deviceTime) {
    return BuildMessage(StreamMessageType::TimeSync, kTimeSyncRequestSize,
                        [&](ByteWriter& w) { w.WriteU64Le(deviceTime); });
}

std::optional<uint64_t> ParseTimeSyncRequest(std::span<const uint8_t> payload) {
    // A request and a reply share the TimeSync type; the exact size of 8 keeps a 16-byte reply
    // from being read as a request.
    if (payload.size() != kTimeSyncRequestSize) return std::nullopt;
    return LoadU64Le(payload.data());
}

std::vector<uint8_t> BuildTimeSyncReplyMessage(uint64_t echoedDeviceTime, uint64_t driverCounter) {
    return BuildMessage(StreamMessageType::TimeSync, 16, [&](ByteWriter& w) {
        w.WriteU64Le(echoedDeviceTime);
        w.WriteU64Le(driverCounter);
    });
}

std::optional<TimeSyncReply> ParseTimeSyncReply(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    TimeSyncReply reply;
    // Needs at least 16 bytes, so an 8-byte request is never taken for a reply.
    if (!r.ReadU64Le(reply.echoedDeviceTime) || !r.ReadU64Le(reply.driverCounter)) {
        return std::nullopt;
    }
    return reply;
}

uint8_t AdvisoryFlags(uint8_t activeDisplays, uint8_t threshold, bool degraded) {
    uint8_t flags = 0;
    // A threshold of 0 turns the check off; with threshold 3, three or more active displays set
    // bit 0.
    if (threshold != 0 && activeDisplays >= threshold) flags |= kAdvisoryFlagManyDisplays;
    if (degraded) flags |= kAdvisoryFlagDegraded;
    return flags;
}

std::vector<uint8_t> BuildAdvisoryMessage(const AdvisoryMessage& a) {
    return BuildMessage(StreamMessageType::Advisory, 4, [&](ByteWriter& w) {
        w.WriteU8(a.activeDisplays);
        w.WriteU8(a.threshold);
        w.WriteU8(a.poolCeiling);
        w.WriteU8(a.flags);
    });
}

std::optional<AdvisoryMessage> ParseAdvisory(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    AdvisoryMessage a;
    if (!r.ReadU8(a.activeDisplays) || !r.ReadU8(a.threshold) || !r.ReadU8(a.poolCeiling) ||
        !r.ReadU8(a.flags)) {
        return std::nullopt;
    }
    return a;
}

std::vector<uint8_t> BuildDisplayIdMessage(const Guid& containerId) {
    const auto bytes = GuidToBytes(containerId);
    return MakeFrame(StreamMessageType::DisplayId, bytes);
}

std::optional<Guid> ParseDisplayId(std::span<const uint8_t> payload) {
    // Only the first kGuidSize bytes are used; anything after them is ignored.
    if (payload.size() < kGuidSize) return std::nullopt;
    return GuidFromBytes(payload.first<kGuidSize>());
}

bool SendsAsFrameChunks(uint32_t featureMask, size_t videoFramePayloadSize) {
    // Both conditions must hold: a payload of exactly 16384 bytes still goes as one VideoFrame.
    return (featureMask & kClientCapsFrameChunk) != 0 &&
           videoFramePayloadSize > kFrameChunkPieceSize;
}

std::vector<uint8_t> BuildFrameChunkMessage(std::span<const uint8_t> videoFramePayload,
                                            uint32_t frameSeq, uint32_t offset) {
    const auto total = static_cast<uint32_t>(videoFramePayload.size());
    // offset must be below total for total - offset to be a piece length. For a 40000-byte payload
    // the offsets 0, 16384 and 32768 give pieces of 16384, 16384 and 7232 bytes.
    const uint32_t k = std::min(kFrameChunkPieceSize, total - offset);
    return BuildMessage(StreamMessageType::FrameChunk, kFrameChunkPrefixSize + k,
                        [&](ByteWriter& w) {
                            w.WriteU32Le(frameSeq);
                            w.WriteU32Le(total);
                            w.WriteU32Le(offset);
                            // Set only on the piece that reaches the end; in the example above,
                            // 32768 + 7232 = 40000.
                            w.WriteU8(offset + k >= total ? 1 : 0);
                            w.WriteZeros(3);
                            w.WriteBytes(videoFramePayload.subspan(offset, k));
                        });
}

std::optional<FrameChunkView> ParseFrameChunk(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    FrameChunkView view;
    uint8_t last = 0;
    if (!r.ReadU32Le(view.frameSeq) || !r.ReadU32Le(view.totalLength) ||
        !r.ReadU32Le(view.offset) || !r.ReadU8(last) || !r.Skip(3)) {
        return std::nullopt;
    }
    view.last = last == 1;
    view.data = r.Rest();
    // An offset at or past the end is refused, so a zero-length frame can never arrive as a chunk.
    if (view.offset >= view.totalLength) return std::nullopt;
    // Recomputes the builder's piece length, so any length other than the one the header implies
    // is refused.
    const uint32_t expected = std::min(kFrameChunkPieceSize, view.totalLength - view.offset);
    if (view.data.size() != expected) return std::nullopt;
    // The last flag must be set exactly when this piece reaches totalLength.
    if (view.last != (view.offset + expected >= view.totalLength)) return std::nullopt;
    return view;
}

FrameChunkAssembler::Result FrameChunkAssembler::Add(std::span<const uint8_t> chunkPayload) {
    // After a Complete, inFrame_ is false, so the finished frame stays in Frame() only until this
    // next call clears it.
    if (!inFrame_) frame_.clear();
    const auto piece = ParseFrameChunk(chunkPayload);
    bool fits = piece.has_value();
    // A piece at offset 0 always starts a new frame, even in the middle of another; its declared
    // total is checked against the limit before any data is kept.
    if (fits && piece->offset == 0) {
        // A new frame; one left unfinished before it was cut off and is dropped.
        fits = piece->totalLength <= maxTotalLength_;
        frame_.clear();
        frameSeq_ = piece->frameSeq;
        totalLength_ = piece->totalLength;
    } else if (fits) {
        // A later piece must carry the same frameSeq and totalLength and start exactly where the
        // gathered bytes end, so a lost or repeated piece is caught.
        fits = inFrame_ && piece->frameSeq == frameSeq_ && piece->totalLength == totalLength_ &&
               piece->offset == frame_.size();
    }
    // After Invalid, every piece with a nonzero offset is refused until a piece at offset 0 starts
    // a new frame.
    if (!fits) {
        inFrame_ = false;
        frame_.clear();
        return Result::Invalid;
    }
    frame_.insert(frame_.end(), piece->data.begin(), piece->data.end());
    // Stays in the frame until the last piece; Complete then leaves the whole payload in frame_.
    inFrame_ = !piece->last;
    return piece->last ? Result::Complete : Result::Incomplete;
}

std::vector<uint8_t> BuildCursorShapePayload(const CursorShapeHeader& h,
                                             std::span<const uint8_t> pixels) {
    // Casting to size_t before multiplying keeps two uint16_t values from multiplying as int; a 32
    // x 32 cursor needs 4096 bytes.
    const size_t pixelBytes = static_cast<size_t>(h.width) * h.height * 4;
    // Any mismatch returns an empty payload rather than a short or padded one.
    if (pixels.size() != pixelBytes) return {};
    std::vector<uint8_t> payload;
    payload.reserve(kCursorShapePrefixSize + pixelBytes);
    ByteWriter w(payload);
    w.WriteU32Le(h.shapeId);
    w.WriteU8(h.flags);
    w.WriteZeros(3);
    w.WriteU16Le(h.width);
    w.WriteU16Le(h.height);
    w.WriteU16Le(h.hotX);
    w.WriteU16Le(h.hotY);
    w.WriteBytes(pixels);
    return payload;
}

std::optional<CursorShapeView> ParseCursorShape(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    CursorShapeView view;
    CursorShapeHeader& h = view.header;
    if (!r.ReadU32Le(h.shapeId) || !r.ReadU8(h.flags) || !r.Skip(3) || !r.ReadU16Le(h.width) ||
        !r.ReadU16Le(h.height) || !r.ReadU16Le(h.hotX) || !r.ReadU16Le(h.hotY) ||
        !r.ReadSpan(static_cast<size_t>(h.width) * h.height * 4, view.pixels)) {
        return std::nullopt;
    }
    return view;
}

std::vector<uint8_t> BuildCursorPositionPayload(uint32_t shapeId, int32_t x, int32_t y,
                                                bool visible, uint64_t time) {
    std::vector<uint8_t> payload;
    // 4 + 4 + 4 + 1 + 3 padding + 8 bytes make the 24.
    payload.reserve(kCursorPositionPayloadSize);
    ByteWriter w(payload);
    w.WriteU32Le(shapeId);
    w.WriteI32Le(x);
    w.WriteI32Le(y);
    w.WriteU8(visible ? 1 : 0);
    w.WriteZeros(3);
    w.WriteU64Le(time);
    return payload;
}

std::optional<CursorPositionMessage> ParseCursorPosition(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    CursorPositionMessage m;
    uint8_t visible = 0;
    if (!r.ReadU32Le(m.shapeId) || !r.ReadI32Le(m.x) || !r.ReadI32Le(m.y) || !r.ReadU8(visible) ||
        !r.Skip(3) || !r.ReadU64Le(m.time)) {
        return std::nullopt;
    }
    // Only the byte value 1 reads as visible.
    m.visible = visible == 1;
    return m;
}

std::vector<uint8_t> BuildViewportAckMessage(const Viewport& viewport) {
    // The ack uses the same eight-byte layout as Viewport, so ParseViewport reads either one.
    return BuildMessage(StreamMessageType::ViewportAck, 8,
                        [&](ByteWriter& w) { WriteViewport(w, viewport); });
}

std::vector<uint8_t> BuildClientModeMessage(const ClientModeRequest& mode) {
    // Three u32 fields, 12 bytes, in the order ParseClientMode reads them.
    return BuildMessage(StreamMessageType::ClientMode, 12, [&](ByteWriter& w) {
        w.WriteU32Le(mode.width);
        w.WriteU32Le(mode.height);
        w.WriteU32Le(mode.refreshHz);
    });
}

std::optional<ClientModeRequest> ParseClientMode(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    ClientModeRequest mode;
    if (!r.ReadU32Le(mode.width) || !r.ReadU32Le(mode.height) || !r.ReadU32Le(mode.refreshHz)) {
        return std::nullopt;
    }
    return mode;
}

std::vector<uint8_t> BuildClientCapsMessage(uint32_t featureMask) {
    return BuildMessage(StreamMessageType::ClientCaps, 4,
                        [&](ByteWriter& w) { w.WriteU32Le(featureMask); });
}

std::optional<uint32_t> ParseClientCaps(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    uint32_t mask = 0;
    // A shorter payload is refused; bytes after the first four are ignored.
    if (!r.ReadU32Le(mask)) return std::nullopt;
    return mask;
}

std::vector<uint8_t> BuildViewportMessage(const Viewport& viewport) {
    return BuildMessage(StreamMessageType::Viewport, 8,
                        [&](ByteWriter& w) { WriteViewport(w, viewport); });
}

std::optional<Viewport> ParseViewport(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    Viewport v;
    // x, y, w, h in order, two bytes each, as WriteViewport writes them.
    if (!r.ReadU16Le(v.x) || !r.ReadU16Le(v.y) || !r.ReadU16Le(v.w) || !r.ReadU16Le(v.h)) {
        return std::nullopt;
    }
    return v;
}

} // namespace quillspring
