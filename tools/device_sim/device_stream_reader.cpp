/*
 * Checks a device's incoming byte stream message by message and refuses it at the first departure
 * from the expected layout. Feed appends bytes to held_, cuts whole frames off its front with
 * ReadFrame and passes each one to Dispatch. Dispatch validates the payload by type and hands the
 * decoded value to the sink. Whatever is left after the last whole frame waits for the next Feed.
 * FrameChunk payloads go through TakeChunk into chunks_, and chunked_frame_open_ marks a chunked
 * frame in progress, so whole VideoFrames and new chunked frames cannot interleave with it. Refuse
 * records the fault, and every later Feed or Finish then returns false.
 */
#include "tools/device_sim/device_stream_reader.h"

#include <cstdio>

#include "common/byte_io.h"

namespace quillspring::device_sim {
namespace {

// Upper bound on a ForegroundApp name in bytes. Together with PlainText it is the whole check, so
// an empty name passes.
constexpr size_t kForegroundAppMaxBytes = 63;

// Timestamp, a zero byte, the flag (0 or 1), codec kind 2 (AAC), a zero byte, a non-zero rate,
// then one access unit, which must not be empty.
std::optional<ReceivedAudioFrame> ParseAudioFrame(std::span<const uint8_t> payload) {
    ReceivedAudioFrame audio;
    ByteReader r(payload);
    uint8_t reserved = 0, flag = 0, reserved2 = 0;
    // The header is 16 bytes: a u64 timestamp, four single bytes and a u32 rate. A payload shorter
    // than that fails one of these reads, so a 15-byte payload is refused before any field is
    // judged.
    if (!r.ReadU64Le(audio.timestamp) || !r.ReadU8(reserved) || !r.ReadU8(flag) ||
        !r.ReadU8(audio.codec) || !r.ReadU8(reserved2) || !r.ReadU32Le(audio.rate)) {
        return std::nullopt;
    }
    if (reserved != 0 || reserved2 != 0 || flag > 1 || audio.codec != 2 || audio.rate == 0 ||
        r.Remaining() == 0) {
        return std::nullopt;
    }
    // For a 21-byte payload, bytes is 21 and unit_bytes is 5, the part after the 16-byte header.
    // The unit itself is not copied or returned.
    audio.bytes = payload.size();
    audio.unit_bytes = r.Remaining();
    return audio;
}

// Formats a fault text with up to two unsigned values. b defaults to 0 for formats with one %u,
// and printf ignores an unused trailing argument. Text longer than 159 characters is truncated by
// snprintf.
std::string Describe(const char* format, unsigned a, unsigned b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// The u32 of a payload that is exactly four bytes.
std::optional<uint32_t> ExactU32(std::span<const uint8_t> payload) {
    // The value is read little-endian. Callers turn nullopt into a malformed-message fault.
    if (payload.size() != 4) return std::nullopt;
    return LoadU32Le(payload.data());
}

// Accepts only bytes from 0x20 upward, except 0x7F. Controls such as tab (9) fail, bytes 0x80 and
// up pass, and an empty span passes.
bool PlainText(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

} // namespace

// Keeps the fault text and drops any partial message. Returning false lets callers write return
// Refuse(...). A non-empty fault_ is what makes later Feed and Finish calls stop at once.
bool DeviceStreamReader::Refuse(std::string what) {
    fault_ = std::move(what);
    held_.clear();
    return false;
}

// Bytes are buffered in held_ so a message split across calls is rebuilt. Messages are read from
// offset at onward instead of being erased one by one, and the consumed prefix is removed once at
// the end.
bool DeviceStreamReader::Feed(std::span<const uint8_t> bytes, const Sink& sink) {
    if (!fault_.empty()) return false;
    held_.insert(held_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    for (;;) {
        // ReadFrame sees only the unread tail and rejects a header announcing more than
        // kMaxPayload bytes. As the oversized-header test shows, the header alone is enough for
        // Invalid.
        const FrameView frame = ReadFrame(std::span<const uint8_t>(held_).subspan(at), kMaxPayload);
        if (frame.status == FrameStatus::NeedMore) break;
        if (frame.status == FrameStatus::Invalid) {
            // held_[at] is the first byte of the offending frame, read as its type, as
            // InsideVideoFrame does with held_[0].
            return Refuse(Describe("a message of type %u announces more than %u payload bytes",
                                   held_[at], kMaxPayload));
        }
        // When Dispatch refuses, Refuse has already cleared held_. Returning here skips the erase
        // below, which would otherwise run on an emptied vector.
        if (!Dispatch(frame.type, frame.payload, sink)) return false;
        // Advanced only after a successful dispatch. The sink has already finished with any span
        // into held_ before the erase below moves its contents.
        at += frame.used;
    }
    // Only complete messages are dropped. If one and a half messages are fed, the half stays in
    // held_.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

bool DeviceStreamReader::Finish() {
    if (!fault_.empty()) return false;
    // After each Feed, held_ holds only the unfinished tail, so a non-empty buffer means the
    // stream stopped mid-message. The fault text reports how many of its bytes arrived.
    if (!held_.empty()) {
        return Refuse(Describe("the stream ended inside a message (%u bytes of it came)",
                               static_cast<unsigned>(held_.size())));
    }
    return true;
}

bool DeviceStreamReader::InsideVideoFrame() const {
    // True between the pieces of a chunked frame, or when the buffered partial message's type byte
    // is VideoFrame or FrameChunk. Feeding 50 bytes of a VideoFrame with a 100-byte unit makes it
    // true.
    if (chunked_frame_open_) return true;
    if (held_.empty()) return false;
    const auto type = static_cast<StreamMessageType>(held_[0]);
    return type == StreamMessageType::VideoFrame || type == StreamMessageType::FrameChunk;
}

bool DeviceStreamReader::TakeChunk(std::span<const uint8_t> payload, const Sink& sink) {
    // The piece header is parsed here only for validation and for the fault text. chunks_ receives
    // the raw payload and does the assembling.
    const auto piece = ParseFrameChunk(payload);
    if (!piece) return Refuse("a FrameChunk contradicts its own header");
    // A piece at offset 0 starts a frame, so one arriving while another frame is open means the
    // earlier frame was abandoned.
    if (piece->offset == 0 && chunked_frame_open_) {
        return Refuse("a chunked frame began before the previous one was complete");
    }
    switch (chunks_.Add(payload)) {
    case FrameChunkAssembler::Result::Invalid:
        return Refuse(Describe("FrameChunk at offset %u does not continue frame %u", piece->offset,
                               piece->frameSeq));
    case FrameChunkAssembler::Result::Incomplete:
        // The frame stays open until Complete. Meanwhile a whole VideoFrame or a new offset-0
        // piece is a fault.
        chunked_frame_open_ = true;
        return true;
    case FrameChunkAssembler::Result::Complete:
        break;
    }
    chunked_frame_open_ = false;
    // chunks_.Frame() is the reassembled VideoFrame payload. video->data points into chunks_ and
    // is valid only during the sink call.
    const auto video = ParseVideoFrame(chunks_.Frame());
    if (!video) return Refuse("a chunked frame holds no access unit");
    sink(ReceivedVideoFrame{video->captureTime, video->keyframe, true, video->data});
    return true;
}

// The first switch handles types accepted on either port. Everything else falls to the second
// switch, which first requires host_messages.
bool DeviceStreamReader::Dispatch(uint8_t type, std::span<const uint8_t> payload,
                                  const Sink& sink) {
    const auto size = static_cast<unsigned>(payload.size());
    const bool host_message_ok = expect_.host_messages;
    switch (static_cast<StreamMessageType>(type)) {
    case StreamMessageType::Hello: {
        const auto hello = ParseHello(payload);
        // Beyond the parser's own checks, the payload must be exactly kHelloPayloadSize and carry
        // kHelloVersion. It must also name an encoder kind no higher than None, set no flag but
        // the placeholder, and hold 0 or 1 in its second byte.
        if (size != kHelloPayloadSize || !hello || hello->version != kHelloVersion ||
            hello->encoderKind > static_cast<uint8_t>(EncoderKind::None) ||
            (hello->flags & ~kHelloFlagPlaceholder) != 0 || payload[1] > 1) {
            return Refuse(Describe("a Hello of %u bytes is malformed", size));
        }
        // The placeholder Hello is host-built, so it is refused where host messages are not
        // expected.
        if ((hello->flags & kHelloFlagPlaceholder) != 0 && !host_message_ok) {
            return Refuse("the host's placeholder Hello came on the driver's own port");
        }
        sink(*hello);
        return true;
    }
    case StreamMessageType::VideoFrame: {
        const auto video = ParseVideoFrame(payload);
        // Byte 8 must be 0 or 1 and bytes 9 to 11 must be zero. Because of short-circuiting, these
        // bytes are read only after ParseVideoFrame succeeded. A malformed frame is reported
        // before the open-chunk check.
        if (!video || payload[8] > 1 || payload[9] != 0 || payload[10] != 0 || payload[11] != 0) {
            return Refuse(Describe("a VideoFrame of %u bytes is malformed", size));
        }
        if (chunked_frame_open_) return Refuse("a VideoFrame came inside a chunked frame");
        sink(ReceivedVideoFrame{video->captureTime, video->keyframe, false, video->data});
        return true;
    }
    case StreamMessageType::FrameChunk:
        return TakeChunk(payload, sink);
    case StreamMessageType::TimeSync: {
        const auto reply = ParseTimeSyncReply(payload);
        if (size != 16 || !reply) return Refuse(Describe("a TimeSync reply of %u bytes", size));
        sink(*reply);
        return true;
    }
    case StreamMessageType::Advisory: {
        const auto advisory = ParseAdvisory(payload);
        // Only the two low flag bits may be set; any other bit refuses the message.
        if (size != 4 || !advisory || (advisory->flags & ~3u) != 0) {
            return Refuse(Describe("an Advisory of %u bytes is malformed", size));
        }
        sink(*advisory);
        return true;
    }
    case StreamMessageType::DisplayId: {
        const auto id = ParseDisplayId(payload);
        if (size != 16 || !id) return Refuse(Describe("a DisplayId of %u bytes", size));
        sink(ReceivedDisplayId{*id});
        return true;
    }
    case StreamMessageType::CursorShape: {
        const auto shape = ParseCursorShape(payload);
        // There is no fixed size check here; ParseCursorShape alone decides.
        if (!shape) return Refuse(Describe("a CursorShape of %u bytes is malformed", size));
        sink(ReceivedCursorShape{shape->header});
        return true;
    }
    case StreamMessageType::CursorPosition: {
        const auto position = ParseCursorPosition(payload);
        if (size != kCursorPositionPayloadSize || !position) {
            return Refuse(Describe("a CursorPosition of %u bytes", size));
        }
        sink(*position);
        return true;
    }
    case StreamMessageType::ViewportAck: {
        const auto viewport = ParseViewport(payload);
        if (size != 8 || !viewport) return Refuse(Describe("a ViewportAck of %u bytes", size));
        sink(ReceivedViewportAck{*viewport});
        return true;
    }
    default:
        break;
    }
    // The host's own messages.
    if (!host_message_ok) {
        // Host-only types, and unknown types too, are refused on the driver's own port before
        // their payloads are looked at.
        return Refuse(
            Describe("type %u, which only the host sends, came on the driver's port", type));
    }
    switch (static_cast<StreamMessageType>(type)) {
    case StreamMessageType::Bye:
        // Bye carries nothing, so a one-byte Bye is a fault.
        if (size != 0) return Refuse(Describe("a Bye of %u bytes", size));
        sink(ReceivedBye{});
        return true;
    case StreamMessageType::ForegroundApp:
        if (size > kForegroundAppMaxBytes || !PlainText(payload)) {
            return Refuse(Describe("a ForegroundApp of %u bytes is malformed", size));
        }
        // The name is copied into a std::string, so unlike video data it outlives the sink call.
        sink(ReceivedForegroundApp{std::string(payload.begin(), payload.end())});
        return true;
    case StreamMessageType::DriverStatus: {
        const auto value = ExactU32(payload);
        // Only 0 and 4 pass, the two values described on ReceivedDriverStatus.
        if (!value || (*value != 0 && *value != 4)) {
            return Refuse(Describe("a DriverStatus of %u bytes is malformed", size));
        }
        sink(ReceivedDriverStatus{*value});
        return true;
    }
    case StreamMessageType::HostTransports: {
        const auto value = ExactU32(payload);
        // Values 0 to 2 pass; 3 and above are refused.
        if (!value || *value > 2) {
            return Refuse(Describe("a HostTransports of %u bytes is malformed", size));
        }
        sink(ReceivedHostTransports{*value});
        return true;
    }
    case StreamMessageType::PeerVersion: {
        auto version = DecodePeerVersion(payload);
        if (!version) return Refuse(Describe("a PeerVersion of %u bytes is malformed", size));
        sink(*version);
        return true;
    }
    case StreamMessageType::AudioFrame:
        // The audio check comes before parsing, so an unrequested AudioFrame is refused whatever
        // its payload.
        if (!expect_.audio) return Refuse("an AudioFrame came though the device asked for none");
        if (auto audio = ParseAudioFrame(payload)) {
            sink(*audio);
            return true;
        }
        return Refuse(
            Describe("an AudioFrame of %u bytes is malformed (header, codec or rate)", size));
    default:
        // Reached by a type handled in neither switch, such as ClientMode, only while host
        // messages are expected. Otherwise the host-only check above reports it first.
        return Refuse(
            Describe("message type %u does not travel to devices (%u bytes)", type, size));
    }
}

} // namespace quillspring::device_sim
