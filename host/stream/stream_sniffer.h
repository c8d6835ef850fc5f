// RelayStreamSniffer watches the driver-to-device bytes of one session as the relay passes them
// on. It keeps only the framing state (a partly read header, the payload bytes still to pass over)
// and the few payload bytes it captures: the driver's Hello (header and first 12 payload bytes),
// DisplayId and Advisory. For each chunk it tells the relay where messages ended, so that host
// messages can be spliced in between whole driver messages. It never holds bytes back and has no
// length cap: a payload of any size is passed over in one step.
//
// One per session, fed only by the thread that reads the driver connection. The hooks run on
// that thread, inside Feed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "common/guid.h"
#include "common/stream_framing.h"
#include "common/stream_messages.h"
#include "host/stream/foreground_app.h"

namespace quillspring {

// What the stream core keeps for the whole process.
struct StreamProcessState {
    ForegroundAppState foreground;
    // The driver's last advisory flags (bits 0-1), for announcing only changes.
    std::atomic<uint8_t> last_advisory_flags{0};
    // The encoder kind of the last driver Hello (for the support report); -1 before the first.
    std::atomic<int> last_stream_encoder{-1};
    // Every byte the relays have sent to devices, host messages included; never reset (the
    // tray's KB/s, the support report).
    std::atomic<uint64_t> host_to_device_bytes{0};
};

// The Hello capture: the 5 header bytes and the first 12 payload bytes.
inline constexpr size_t kHelloCaptureSize = 17;
using HelloCapture = std::array<uint8_t, kHelloCaptureSize>;

struct DisplayRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct SnifferHooks {
    // The session's mode guard; both empty when the session has none.
    std::function<void(const Guid&)> set_session_display_id;
    std::function<void()> request_extend_once; // at each Hello header
    // Looks the session's display up by its container id, for the log.
    std::function<std::optional<DisplayRect>(const Guid&)> own_display_rect;
    // The session's input target: each DisplayId.
    std::function<void(const Guid&)> input_target;
    std::function<void(const HelloCapture&)> hello;
    std::function<void(const AdvisoryMessage&)> advisory;
};

// Where messages ended in one chunk, as offsets into it.
struct StreamMarks {
    std::optional<size_t> boundary;       // after the last message that ended in the chunk
    std::optional<size_t> hello_boundary; // after a Hello that ended in the chunk
    bool hello_seen = false;              // a Hello header since the marks were last taken
};

class RelayStreamSniffer {
public:
    RelayStreamSniffer(const char* label, SnifferHooks hooks);

    void Feed(std::span<const uint8_t> chunk);
    // The marks of the chunk fed last; takes and clears the Hello-seen flag.
    StreamMarks TakeMarks();
    // At a message boundary: no header bytes held, no payload left, no capture running.
    bool Idle() const;

private:
    enum class Capture { None, Advisory, DisplayId, Hello };

    size_t TakeCaptureBytes(std::span<const uint8_t> bytes);
    void FinishCapture();
    void FinishHeader();
    void MarkBoundary(size_t offset);
    void OnDisplayId(const Guid& id);

    const char* label_;
    SnifferHooks hooks_;
    std::array<uint8_t, kFrameHeaderSize> header_{};
    size_t headerHeld_ = 0;
    uint64_t toPassOver_ = 0;
    Capture capture_ = Capture::None;
    std::array<uint8_t, kHelloCaptureSize> captured_{};
    size_t captureHeld_ = 0;
    size_t captureWanted_ = 0;
    bool afterHelloPending_ = false;
    bool helloSeen_ = false;
    std::optional<size_t> boundary_;
    std::optional<size_t> helloBoundary_;
};

// For each driver Hello: records its encoder kind as the last stream's, tells noteEncoder (the
// tray's CPU-encoder notice) and logs the stream's size, codec and encoder.
void OnDriverHello(const HelloCapture& hello, StreamProcessState& state,
                   const std::function<void(uint8_t encoderKind)>& noteEncoder);

} // namespace quillspring
