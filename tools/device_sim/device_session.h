// One simulated device: the companion app's side of a whole session with the host over Wi-Fi on
// loopback (or with the display driver's port directly). It connects, pairs or takes the key of
// the pairing QR code, announces itself (ClientName, PeerVersion, ClientCaps, InputCaps,
// ClientMode), keeps its clock in step with the driver's (TimeSync), draws pen strokes (Input),
// asks for a key frame when it joins a stream between key frames or notices that pictures were
// lost on the way (H.264 frame numbers that skip), and reads everything that comes
// back with the strict reader: frames are put together, decoded and counted. When the host says
// Bye or closes, the device closes its end too, as the app does.
//
// Threads: Start runs the connection and the pairing on the caller's thread, then one device
// thread reads the stream and sends the periodic messages. Any thread may send (SendClientMode,
// Send), take a snapshot or wait for one; Close stops and joins the device thread. Destruction
// closes.
//
// Misbehaviour for tests, each from the first frame on: stop reading, send one malformed message,
// or hang up in the middle of a frame; splitting writes at odd offsets is the link's. And once the
// session has ended, the device can stay silent with its connection open, as an app frozen in
// the background, until Close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/guid.h"
#include "common/input_messages.h"
#include "common/stream_messages.h"
#include "host/stream/peer_version.h"
#include "tools/device_sim/device_link.h"
#include "tools/device_sim/device_stream_reader.h"
#include "tools/device_sim/h264_frame_numbers.h"
#include "tools/device_sim/stream_stats.h"
#include "tools/test_picture/test_picture.h"

namespace quillspring {
class H264Decoder;
}

namespace quillspring::device_sim {

// The malformed messages a device can be told to send once.
enum class Misdeed {
    None,
    InputWithExtraByte,  // an Input with one byte more than its samples: the driver hangs up
    TimeSyncOfNineBytes, // the driver hangs up
    OversizedHeader,     // a header announcing 0x100001 bytes: the driver hangs up
    DamagedRecord,       // a sealed record whose tag fails: the host drops the device
    ShortClientMode,     // 8 bytes where 12 are needed: everyone skips it
};
std::optional<Misdeed> ParseMisdeed(std::string_view name);
const char* MisdeedName(Misdeed misdeed);

// The pen's batch sent at now_us (the device's clock): two samples 8 ms apart of a pen drawing
// circles around the middle of the picture, each timed in microseconds from the batch's first.
InputBatch PenBatchAt(uint64_t now_us);

struct DeviceOptions {
    uint16_t port = 0; // on 127.0.0.1
    StreamExpectations expect;
    LinkOptions link;
    ClientModeRequest mode{1920, 1080, 60};
    std::string name = "QuillSpring device simulator";
    uint32_t feature_mask = kClientCapsFrameChunk;
    PeerVersionInfo version{2, 1, "1.0.0-sim", 0, 0, ""};
    bool pen_input = true;
    bool decode = true;
    std::chrono::milliseconds connect_wait{10000};
    std::chrono::milliseconds pairing_wait{130000};
    std::chrono::milliseconds time_sync_every{500};
    // Misbehaviour.
    std::optional<std::chrono::milliseconds> stop_reading_after;
    Misdeed misdeed = Misdeed::None;
    bool disconnect_mid_frame = false;
    bool stay_open_after_end = false;
};

enum class SessionEnd {
    Running,
    ConnectFailed, // nothing answered on the port
    LinkFailed,    // the pairing failed or was refused
    PeerClosed,    // the host (or driver) ended the connection
    Fault,         // the stream broke a rule; see fault
    LeftMidFrame,  // this device hung up inside a frame, as it was told to
    Closed,        // this device left (Close)
};
const char* SessionEndName(SessionEnd end);
// The session got going and no rule was broken, however it ended.
bool EndedWithoutFault(SessionEnd end);

// What the device has seen so far.
inline constexpr size_t kAudioFramesKept = 1000;

struct DeviceState {
    SessionEnd end = SessionEnd::Running;
    std::string error; // why the connection, the pairing or the stream failed
    PairingReport pairing;
    bool encrypted = false;

    std::vector<HelloMessage> hellos; // the host's placeholder Hellos included
    std::vector<Guid> display_ids;
    std::vector<AdvisoryMessage> advisories;
    std::vector<uint32_t> driver_statuses;
    std::vector<uint32_t> host_transports;
    std::vector<PeerVersionInfo> host_versions;
    std::vector<std::string> foreground_apps;
    // The types of every message but VideoFrame and FrameChunk, in order of arrival.
    std::vector<uint8_t> message_order;
    uint32_t byes = 0;
    uint32_t time_sync_replies = 0;
    uint32_t cursor_shapes = 0;
    uint32_t cursor_positions = 0;

    uint64_t frames = 0;
    uint64_t frames_since_hello = 0; // since the last Hello that announced a stream
    uint64_t decoded_pictures = 0;
    uint32_t keyframe_requests = 0;
    uint64_t input_batches = 0;
    // AAC frames of the PC's sound (a device that asked for audio).
    uint64_t audio_frames = 0;
    uint64_t audio_unit_bytes = 0;
    uint32_t audio_rate = 0; // of the last frame
    // Frames whose timestamp was not later than the one before.
    uint64_t audio_timestamps_out_of_order = 0;
    uint64_t audio_last_timestamp = 0;
    // The headers of the first kAudioFramesKept frames, for checks of their order and sizes.
    std::vector<ReceivedAudioFrame> audio_first;
    bool misdeed_sent = false;
    bool reading = true;
    StreamSummary stats; // filled by Snapshot
};

class DeviceSession {
public:
    explicit DeviceSession(DeviceOptions options);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Connects (retrying until connect_wait), sets up the link, announces the device and starts
    // the device thread. False when it could not (Snapshot().error says why). Once.
    [[nodiscard]] bool Start();

    // Waits until the test holds, the session ends or the time is up; returns the test's answer.
    bool WaitUntil(const std::function<bool(const DeviceState&)>& test,
                   std::chrono::milliseconds wait);
    DeviceState Snapshot() const;
    // The device's clock (microseconds), and the stream's figures over the frames that arrived
    // from a moment of it on: a steady stretch, without the stream's start.
    uint64_t NowMicroseconds() const;
    StreamSummary StatsSince(uint64_t from_us) const;
    // The newest decoded picture; empty before the first.
    RgbPicture LastPicture() const;

    [[nodiscard]] bool SendClientMode(const ClientModeRequest& mode);
    // One whole message (or any bytes) into the stream. Any thread.
    [[nodiscard]] bool Send(std::span<const uint8_t> message);

    // Leaves: a Bye when asked and the link still stands, then the connection closes. Joins the
    // device thread; idempotent.
    void Close(bool say_bye = true);

private:
    void Run();
    void Tick(uint64_t now_us);
    void ReadOnce();
    void OnMessage(const DeviceMessage& message);
    void OnVideoFrame(const ReceivedVideoFrame& frame);
    void SendPenBatch(uint64_t now_us);
    void SendMisdeed();
    void End(SessionEnd end, std::string error = {});

    const DeviceOptions options_;
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::unique_ptr<DeviceLink> link_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    DeviceState state_;
    StreamStats stats_{0};
    std::unique_ptr<H264Decoder> decoder_; // guarded by mutex_

    // Device thread only.
    DeviceStreamReader reader_;
    std::vector<uint8_t> plaintext_;
    uint64_t next_time_sync_us_ = 0;
    uint64_t next_pen_us_ = 0;
    std::optional<uint64_t> first_frame_us_;
    bool key_frame_seen_ = false;
    bool key_frame_asked_ = false;
    H264FrameNumbers frame_numbers_;
    bool recovery_asked_ = false; // since the last key frame
    bool bye_received_ = false;

    std::atomic<bool> stop_{false};
    bool closed_ = false; // Close's, under close_mutex_
    std::mutex close_mutex_;
    std::thread thread_;
};

// The driver's last stream announcement says no picture will follow (no encoder).
bool NoPictureAnnounced(const DeviceState& state);

// The stream announcement in words, for people: "1920x1080 H.264 60/1 fps, encoder ...".
std::string DescribeHello(const HelloMessage& hello);

} // namespace quillspring::device_sim
