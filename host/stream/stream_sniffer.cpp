/*
 * Follows a framed stream as it is relayed, without holding the stream: each header is decoded and
 * its payload skipped, except that the first bytes of Advisory, DisplayId and Hello frames are
 * captured and handed to hooks. The header, capture and skip state lasts across Feed calls, so a
 * frame may be split anywhere. At each frame end the offset within the chunk is recorded as a
 * boundary, and the first end after a Hello as the hello boundary, for TakeMarks. OnDriverHello
 * reads a captured Hello into the process state.
 */
#include "host/stream/stream_sniffer.h"

#include <algorithm>
#include <cstring>

#include "common/byte_io.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {
namespace {

constexpr size_t kAdvisoryCaptureSize = 4;
constexpr size_t kDisplayIdCaptureSize = kGuidSize;
constexpr size_t kHelloPayloadCaptured = kHelloCaptureSize - kFrameHeaderSize;

constexpr uint8_t TypeCode(StreamMessageType type) {
    return static_cast<uint8_t>(type);
}

} // namespace

RelayStreamSniffer::RelayStreamSniffer(const char* label, SnifferHooks hooks)
    : label_(label ? label : "?"), hooks_(std::move(hooks)) {}

void RelayStreamSniffer::Feed(std::span<const uint8_t> chunk) {
    // Boundaries belong to one chunk, so a chunk in which no frame ends reports none.
    boundary_.reset();
    helloBoundary_.reset();
    size_t offset = 0;
    while (offset < chunk.size()) {
        if (capture_ != Capture::None) {
            offset += TakeCaptureBytes(chunk.subspan(offset));
            // The rest of the chunk went into the capture, and the next Feed carries on with it.
            if (captureHeld_ < captureWanted_) continue; // the chunk is used up
            FinishCapture();
        } else if (toPassOver_ > 0) {
            const auto n =
                static_cast<size_t>(std::min<uint64_t>(toPassOver_, chunk.size() - offset));
            offset += n;
            toPassOver_ -= n;
            // A frame with a zero-length payload never gets here; it ends at the Idle check below,
            // right after its header.
            if (toPassOver_ == 0) MarkBoundary(offset);
            continue;
        } else {
            header_[headerHeld_++] = chunk[offset++];
            if (headerHeld_ < kFrameHeaderSize) continue;
            FinishHeader();
        }
        // A capture or a header has just completed.
        if (Idle()) MarkBoundary(offset);
    }
}

StreamMarks RelayStreamSniffer::TakeMarks() {
    StreamMarks marks{boundary_, helloBoundary_, helloSeen_};
    // Unlike the boundaries, helloSeen_ is cleared only when it is read, so it covers every Feed
    // since the last TakeMarks.
    helloSeen_ = false;
    return marks;
}

bool RelayStreamSniffer::Idle() const {
    return headerHeld_ == 0 && toPassOver_ == 0 && capture_ == Capture::None;
}

size_t RelayStreamSniffer::TakeCaptureBytes(std::span<const uint8_t> bytes) {
    const size_t n = std::min(bytes.size(), captureWanted_ - captureHeld_);
    std::memcpy(captured_.data() + captureHeld_, bytes.data(), n);
    captureHeld_ += n;
    return n;
}

void RelayStreamSniffer::FinishHeader() {
    const FrameHeader header = DecodeFrameHeader(header_);
    headerHeld_ = 0;
    const bool hello = header.type == TypeCode(StreamMessageType::Hello);
    // Each header decides again whether its frame is a Hello; the Hello's own end always clears
    // the flag before the next header.
    afterHelloPending_ = hello;
    toPassOver_ = header.length;
    auto startCapture = [&](Capture kind, size_t payloadBytes, size_t alreadyHeld) {
        capture_ = kind;
        captureHeld_ = alreadyHeld;
        captureWanted_ = alreadyHeld + payloadBytes;
        // The part of the payload beyond the captured prefix is skipped, for example an Advisory
        // of length 10 captures 4 bytes and skips 6.
        toPassOver_ = header.length - payloadBytes;
    };
    // Frames of these types that are shorter than their capture are skipped whole, and no hook
    // sees them.
    if (header.type == TypeCode(StreamMessageType::Advisory) &&
        header.length >= kAdvisoryCaptureSize) {
        startCapture(Capture::Advisory, kAdvisoryCaptureSize, 0);
    } else if (header.type == TypeCode(StreamMessageType::DisplayId) &&
               header.length >= kDisplayIdCaptureSize) {
        startCapture(Capture::DisplayId, kDisplayIdCaptureSize, 0);
    } else if (hello && header.length >= kHelloPayloadCaptured) {
        // The header is kept in front of the Hello payload, and OnDriverHello checks the first
        // byte against the Hello type.
        std::memcpy(captured_.data(), header_.data(), kFrameHeaderSize);
        startCapture(Capture::Hello, kHelloPayloadCaptured, kFrameHeaderSize);
    }
    if (hello) {
        helloSeen_ = true;
        // This fires for every Hello header, including ones too short to capture.
        if (hooks_.request_extend_once) hooks_.request_extend_once();
    }
}

void RelayStreamSniffer::FinishCapture() {
    const Capture finished = capture_;
    capture_ = Capture::None;
    const std::span<const uint8_t> bytes(captured_.data(), captureHeld_);
    switch (finished) {
    case Capture::Advisory:
        if (const auto advisory = ParseAdvisory(bytes); advisory && hooks_.advisory) {
            hooks_.advisory(*advisory);
        }
        break;
    case Capture::DisplayId:
        if (const auto id = ParseDisplayId(bytes)) OnDisplayId(*id);
        break;
    case Capture::Hello:
        if (hooks_.hello) hooks_.hello(captured_);
        break;
    case Capture::None:
        break;
    }
}

void RelayStreamSniffer::MarkBoundary(size_t offset) {
    boundary_ = offset;
    if (afterHelloPending_) {
        helloBoundary_ = offset;
        afterHelloPending_ = false;
    }
}

void RelayStreamSniffer::OnDisplayId(const Guid& id) {
    // Whether a mode guard hook is set decides if the routing is logged at all; the rectangle is
    // looked up only for that log.
    const bool modeGuard = static_cast<bool>(hooks_.set_session_display_id);
    if (modeGuard) hooks_.set_session_display_id(id);
    if (hooks_.input_target) hooks_.input_target(id);
    if (!modeGuard) return;
    HostLog("[mode] DisplayId 0x0B [%s]: routing this session's commits to its own display\n",
            label_);
    const std::optional<DisplayRect> rect =
        hooks_.own_display_rect ? hooks_.own_display_rect(id) : std::nullopt;
    if (rect) {
        HostLog("[mode] DisplayId 0x0B [%s]: OWN display rect (%d,%d) %dx%d — stylus must target "
                "THIS, not the first quillspring display\n",
                label_, rect->x, rect->y, rect->width, rect->height);
    } else {
        HostLog("[mode] DisplayId 0x0B [%s]: ContainerId not yet resolved to a quillspring "
                "\\\\.\\DISPLAYx (monitor still settling?)\n",
                label_);
    }
}

void OnDriverHello(const HelloCapture& hello, StreamProcessState& state,
                   const std::function<void(uint8_t encoderKind)>& noteEncoder) {
    if (hello[0] != TypeCode(StreamMessageType::Hello)) return;
    const std::span<const uint8_t> payload(hello.data() + kFrameHeaderSize, kHelloPayloadCaptured);
    // It reads the payload as the log shows: byte 1 selects the codec, byte 3 is the encoder kind,
    // and bytes 4 and 8 start the little-endian width and height.
    const uint8_t kind = payload[3];
    state.last_stream_encoder.store(kind);
    if (noteEncoder) noteEncoder(kind);
    HostLog("[bridge] Hello: encoded stream %ux%u, codec %s, encoder %s — this is the "
            "streamed/measured monitor\n",
            LoadU32Le(payload.data() + 4), LoadU32Le(payload.data() + 8),
            payload[1] == 1 ? "hevc" : "h264", EncoderKindName(kind));
}

} // namespace quillspring
