// The device's strict reader of the stream it receives: the display driver's messages, relayed
// unchanged, and the host's own, spliced in between them. Every message must arrive whole, be of
// a type that travels to devices and hold exactly the payload its layout gives; anything else is
// a fault, because the host may only put its messages between the driver's, never inside one.
// FrameChunk pieces are put back together into VideoFrames, as the app does.
//
// One thread feeds it. After the first fault it takes no more bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/guid.h"
#include "common/stream_messages.h"
#include "host/stream/peer_version.h"

namespace quillspring::device_sim {

// A VideoFrame, whole or put together from its pieces; data points into the reader's buffers
// and is valid during the sink call only.
struct ReceivedVideoFrame {
    uint64_t captureTime = 0;
    bool keyframe = false;
    bool fromChunks = false;
    std::span<const uint8_t> data;
};
struct ReceivedDisplayId {
    Guid containerId;
};
struct ReceivedCursorShape {
    CursorShapeHeader header;
};
struct ReceivedViewportAck {
    Viewport viewport;
};
struct ReceivedBye {};
struct ReceivedForegroundApp {
    std::string name;
};
struct ReceivedDriverStatus {
    uint32_t value = 0; // 4 while the display driver is unreachable, 0 when it is back
};
struct ReceivedHostTransports {
    uint32_t value = 0;
};
// An AudioFrame's 16-byte header, read strictly, and the size of the access unit behind it.
struct ReceivedAudioFrame {
    size_t bytes = 0; // the whole payload
    uint64_t timestamp = 0;
    uint8_t codec = 0;
    uint32_t rate = 0;
    size_t unit_bytes = 0;
};

using DeviceMessage =
    std::variant<HelloMessage, ReceivedVideoFrame, TimeSyncReply, AdvisoryMessage,
                 ReceivedDisplayId, ReceivedCursorShape, CursorPositionMessage, ReceivedViewportAck,
                 ReceivedBye, ReceivedForegroundApp, ReceivedDriverStatus, ReceivedHostTransports,
                 PeerVersionInfo, ReceivedAudioFrame>;

// What the device may be sent. A device talking to the driver's port directly gets no host
// messages; audio comes only to a device that asked for it.
struct StreamExpectations {
    bool host_messages = true;
    bool audio = false;
};

class DeviceStreamReader {
public:
    using Sink = std::function<void(const DeviceMessage&)>;

    // The largest payload the reader takes: larger than any encoded frame.
    static constexpr uint32_t kMaxPayload = 16u << 20;

    explicit DeviceStreamReader(StreamExpectations expect) : expect_(expect) {}

    // Takes the next bytes of the stream and hands every message they complete to sink, in
    // order. False at the first fault (then Fault() says what) and for every later call.
    [[nodiscard]] bool Feed(std::span<const uint8_t> bytes, const Sink& sink);
    // To be called when the stream ends: a message cut off is a fault.
    [[nodiscard]] bool Finish();

    // Part of a VideoFrame or FrameChunk has arrived, or a chunked frame is unfinished.
    bool InsideVideoFrame() const;
    const std::string& Fault() const { return fault_; }

private:
    bool Dispatch(uint8_t type, std::span<const uint8_t> payload, const Sink& sink);
    bool TakeChunk(std::span<const uint8_t> payload, const Sink& sink);
    bool Refuse(std::string what);

    const StreamExpectations expect_;
    std::vector<uint8_t> held_;
    FrameChunkAssembler chunks_{kMaxPayload};
    bool chunked_frame_open_ = false;
    std::string fault_;
};

} // namespace quillspring::device_sim
