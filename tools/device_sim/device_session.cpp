/*
 * Runs one simulated device from connection to close. Start connects with retries, opens the link,
 * sends the opening messages in a single write and only then starts the device thread in Run. Run
 * alternates Tick (time syncs, pen batches, the one misdeed and the stop-reading switch) with
 * ReadOnce, whose reader calls OnMessage or OnVideoFrame for each finished message. Those record
 * into state_ under mutex_ and notify changed_, which is how WaitUntil, Snapshot, StatsSince and
 * LastPicture see them from other threads. End keeps only the first ending, and Close joins the
 * thread before it sends its Bye and shuts the link.
 */
#include "tools/device_sim/device_session.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <thread>
#include <type_traits>

#include "common/input_messages.h"
#include "host/stream/host_messages.h"
#include "tools/stream_png/h264_picture.h"

namespace quillspring::device_sim {
namespace {

using namespace std::chrono_literals;

// Half of this, 8000 us, is the gap PenBatchAt leaves between a batch's two samples.
constexpr uint64_t kPenBatchEveryUs = 16000; // two samples 8 ms apart per batch, as 120 Hz pens
constexpr uint64_t kPenStrokeUs = 800000;    // down for this long ...
constexpr uint64_t kPenLiftUs = 400000;      // ... then hovering for this long
// Also the longest ReadOnce waits in Receive, so Tick runs about this often whether the device
// reads or sleeps.
constexpr auto kReadWait = 10ms;             // the device thread's pace between periodic sends

struct MisdeedName {
    Misdeed misdeed;
    const char* name;
};
// Both ParseMisdeed and MisdeedName scan this table in order: an unknown name gives nullopt and an
// unlisted value gives "?".
constexpr MisdeedName kMisdeeds[] = {
    {Misdeed::None, "none"},
    {Misdeed::InputWithExtraByte, "input-extra-byte"},
    {Misdeed::TimeSyncOfNineBytes, "timesync-9"},
    {Misdeed::OversizedHeader, "oversized-header"},
    {Misdeed::DamagedRecord, "damaged-record"},
    {Misdeed::ShortClientMode, "short-clientmode"},
};

// A pen that draws circles around the middle of the picture.
PointerRecord PenAt(uint64_t t_us) {
    // One cycle is 1200000 us. The angle covers a full circle over the 800 ms stroke and keeps
    // turning through the 400 ms hover, up to 3 pi. At t = 1000000 it is 2.5 pi: the pen is up at
    // x = 32768, y = 48768.
    const uint64_t cycle = kPenStrokeUs + kPenLiftUs;
    const bool down = t_us % cycle < kPenStrokeUs;
    const double angle = static_cast<double>(t_us % cycle) / static_cast<double>(kPenStrokeUs) * 2 *
                         3.14159265358979;
    PointerRecord pen;
    pen.tool = kPointerToolPen;
    pen.flags = static_cast<uint8_t>(kPointerFlagInRange | (down ? kPointerFlagDown : 0));
    // A radius of 16000 around 32768 keeps x and y between 16768 and 48768, so the casts never
    // wrap.
    pen.x = static_cast<uint16_t>(32768 + 16000 * std::cos(angle));
    pen.y = static_cast<uint16_t>(32768 + 16000 * std::sin(angle));
    pen.pressure = down ? 30000 : 0;
    pen.tiltX = 1500;
    return pen;
}

std::vector<uint8_t> Message(StreamMessageType type, std::span<const uint8_t> payload) {
    return MakeFrame(type, payload);
}

} // namespace

std::optional<Misdeed> ParseMisdeed(std::string_view name) {
    for (const auto& row : kMisdeeds) {
        if (name == row.name) return row.misdeed;
    }
    return std::nullopt;
}

const char* MisdeedName(Misdeed misdeed) {
    for (const auto& row : kMisdeeds) {
        if (misdeed == row.misdeed) return row.name;
    }
    return "?";
}

const char* SessionEndName(SessionEnd end) {
    switch (end) {
    case SessionEnd::Running:
        return "running";
    case SessionEnd::ConnectFailed:
        return "nothing answered";
    case SessionEnd::LinkFailed:
        return "pairing failed";
    case SessionEnd::PeerClosed:
        return "the other end closed the connection";
    case SessionEnd::Fault:
        return "the stream broke a rule";
    case SessionEnd::LeftMidFrame:
        return "the device hung up inside a frame";
    case SessionEnd::Closed:
        return "the device left";
    }
    return "?";
}

// True for Running, PeerClosed, LeftMidFrame and Closed; only the three failures count as faults.
bool EndedWithoutFault(SessionEnd end) {
    return end != SessionEnd::Fault && end != SessionEnd::LinkFailed &&
           end != SessionEnd::ConnectFailed;
}

// Looks only at the newest Hello, and is false before any Hello has arrived.
bool NoPictureAnnounced(const DeviceState& state) {
    return !state.hellos.empty() &&
           state.hellos.back().encoderKind == static_cast<uint8_t>(EncoderKind::None);
}

std::string DescribeHello(const HelloMessage& hello) {
    char text[200];
    // A placeholder Hello is described without its other fields.
    if ((hello.flags & kHelloFlagPlaceholder) != 0) {
        return "the host's placeholder (no stream yet)";
    }
    // Longer text is cut at 199 characters. A bitrate of 8000000 shows as "8.0 Mbit/s".
    std::snprintf(text, sizeof text, "%ux%u %s %u/%u fps, %.1f Mbit/s, encoder %s", hello.width,
                  hello.height, hello.isHevc ? "HEVC" : "H.264", hello.fpsNum, hello.fpsDen,
                  hello.bitrateBps / 1e6, EncoderKindName(hello.encoderKind));
    return text;
}

// reader_ is declared after options_, so it is built from the expectations already moved in.
DeviceSession::DeviceSession(DeviceOptions options)
    : options_(std::move(options)), reader_(options_.expect) {}

DeviceSession::~DeviceSession() {
    // No Bye on destruction, only the shutdown and the Closed ending.
    Close(false);
}

// Every time in the session, and every time sent to the host, is in microseconds since this object
// was built.
uint64_t DeviceSession::NowMicroseconds() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - epoch_)
                                     .count());
}

// The first ending wins. A later Close or fault leaves the recorded end and error as they were, so
// a PeerClosed is never turned into Closed.
void DeviceSession::End(SessionEnd end, std::string error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.end != SessionEnd::Running) return;
    state_.end = end;
    state_.error = std::move(error);
    // Wakes any WaitUntil, whose wait also stops on an ending.
    changed_.notify_all();
}

bool DeviceSession::Start() {
    const auto connect_deadline = std::chrono::steady_clock::now() + options_.connect_wait;
    std::unique_ptr<LoopbackClient> socket;
    // There is always at least one attempt, even with a zero connect_wait; after that it retries
    // every 100 ms until the deadline.
    for (;;) {
        socket = LoopbackClient::Connect(options_.port, options_.stop_reading_after.has_value());
        if (socket || std::chrono::steady_clock::now() >= connect_deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    if (!socket) {
        End(SessionEnd::ConnectFailed,
            "nothing answered on 127.0.0.1:" + std::to_string(options_.port));
        return false;
    }
    PairingReport pairing;
    std::string error;
    // On failure link_ is null and error holds the reason; pairing is filled either way and kept
    // below.
    link_ = DeviceLink::Open(std::move(socket), options_.link, pairing,
                             std::chrono::steady_clock::now() + options_.pairing_wait, error);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.pairing = pairing;
        state_.encrypted = link_ && link_->encrypted();
        // The statistics restart here, so their start is the moment the link came up.
        stats_ = StreamStats(NowMicroseconds());
    }
    if (!link_) {
        End(SessionEnd::LinkFailed, error);
        return false;
    }
    // The app's opening: who it is, what it can do, then the mode it wants, which plugs the
    // monitor in. Its PeerVersion goes before its ClientMode, where the host checks its floor.
    std::vector<uint8_t> opening;
    // All opening messages go into one buffer and out in one Send, in the order built below.
    const auto append = [&opening](const std::vector<uint8_t>& m) {
        opening.insert(opening.end(), m.begin(), m.end());
    };
    append(Message(
        StreamMessageType::ClientName,
        std::span(reinterpret_cast<const uint8_t*>(options_.name.data()), options_.name.size())));
    append(EncodePeerVersion(options_.version, false));
    append(BuildClientCapsMessage(options_.feature_mask));
    // InputCaps is sent only by a device that draws with the pen.
    if (options_.pen_input) {
        append(Message(StreamMessageType::InputCaps, EncodeInputCaps({3, 65535, 1})));
    }
    append(BuildClientModeMessage(options_.mode));
    // If this fails, no device thread is started and the session ends as PeerClosed.
    if (!link_->Send(opening)) {
        End(SessionEnd::PeerClosed,
            "the connection closed before the device could announce itself");
        return false;
    }
    // The thread starts only once link_ is set, so Run and its callees use link_ without a null
    // check.
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DeviceSession::Run() {
    // Tick runs before the ending is checked, so one more round of periodic sends can follow an
    // ending set elsewhere.
    while (!stop_) {
        Tick(NowMicroseconds());
        bool reading = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (state_.end != SessionEnd::Running) break;
            reading = state_.reading;
        }
        // With reading switched off, the loop keeps sending time syncs and pen batches but never
        // takes bytes from the connection.
        if (reading) {
            ReadOnce();
        } else {
            std::this_thread::sleep_for(kReadWait);
        }
    }
    // A session that ended here (the host's Bye or close, a fault) is left as the app leaves it:
    // its end of the connection closes. One told to stay open leaves that to Close.
    if (!stop_ && !options_.stay_open_after_end) link_->Shutdown();
}

void DeviceSession::Tick(uint64_t now_us) {
    // next_time_sync_us_ starts at 0, so the first Tick sends a request at once; with
    // time_sync_every of 500 ms the next is due 500000 us later.
    if (now_us >= next_time_sync_us_) {
        next_time_sync_us_ =
            now_us + static_cast<uint64_t>(options_.time_sync_every.count()) * 1000;
        (void)link_->Send(BuildTimeSyncRequestMessage(now_us));
    }
    if (options_.pen_input && now_us >= next_pen_us_) {
        // At the pen's own pace, whatever the pace of this loop; a pen that fell behind by more
        // than a batch starts again from now.
        next_pen_us_ += kPenBatchEveryUs;
        if (next_pen_us_ + kPenBatchEveryUs < now_us) next_pen_us_ = now_us;
        SendPenBatch(now_us);
    }
    // The misdeed and the stop-reading switch both wait for the first video frame.
    if (!first_frame_us_) return;
    if (options_.misdeed != Misdeed::None) {
        bool due = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Checked and set in one locked step, so the misdeed goes out only once.
            due = !state_.misdeed_sent;
            state_.misdeed_sent = true;
        }
        if (due) SendMisdeed();
    }
    // Counted from the first frame's arrival: 0 ms switches reading off at the first Tick after
    // it. Nothing switches it back on.
    if (options_.stop_reading_after &&
        now_us - *first_frame_us_ >=
            static_cast<uint64_t>(options_.stop_reading_after->count()) * 1000) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.reading = false;
    }
}

InputBatch PenBatchAt(uint64_t now_us) {
    // A sample's time is its offset in microseconds from the batch's first sample: the host adds
    // it to its own clock reading for the batch.
    InputBatch batch;
    // The first sample lies 8000 us before now_us, clamped at 0 near the clock's start so the
    // subtraction cannot wrap. At now_us = 5000 the offsets are 0 and 5000.
    const uint64_t first_us = now_us >= kPenBatchEveryUs / 2 ? now_us - kPenBatchEveryUs / 2 : 0;
    for (uint64_t t : {first_us, now_us}) {
        // At now_us = 100000 the samples are at 92000 and 100000, with offsets 0 and 8000.
        batch.samples.push_back({static_cast<uint32_t>(t - first_us), {PenAt(t)}});
    }
    return batch;
}

void DeviceSession::SendPenBatch(uint64_t now_us) {
    const InputBatch batch = PenBatchAt(now_us);
    // Only batches the link accepted are counted.
    if (link_->Send(Message(StreamMessageType::Input, EncodeInputBatch(batch)))) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++state_.input_batches;
    }
}

void DeviceSession::SendMisdeed() {
    switch (options_.misdeed) {
    case Misdeed::None:
        return;
    case Misdeed::InputWithExtraByte: {
        // A valid one-sample batch of the pen at time 0, then one trailing zero byte.
        std::vector<uint8_t> payload = EncodeInputBatch({{{0, {PenAt(0)}}}});
        payload.push_back(0);
        (void)link_->Send(Message(StreamMessageType::Input, payload));
        return;
    }
    case Misdeed::TimeSyncOfNineBytes:
        (void)link_->Send(Message(StreamMessageType::TimeSync, std::vector<uint8_t>(9, 0)));
        return;
    case Misdeed::OversizedHeader:
        (void)link_->Send(EncodeFrameHeader(static_cast<uint8_t>(StreamMessageType::Input),
                                            kDriverMaxPayload + 1));
        return;
    case Misdeed::DamagedRecord:
        (void)link_->SendDamagedRecord(BuildClientModeMessage(options_.mode));
        return;
    case Misdeed::ShortClientMode:
        (void)link_->Send(Message(StreamMessageType::ClientMode, std::vector<uint8_t>(8, 0)));
        return;
    }
}

void DeviceSession::ReadOnce() {
    // The buffer is reused from call to call and emptied before each receive.
    plaintext_.clear();
    switch (link_->Receive(plaintext_, kReadWait)) {
    case DeviceLink::Received::TimedOut:
        return;
    case DeviceLink::Received::Closed:
    case DeviceLink::Received::Failed:
        // A fault the reader finds at the end comes first, then a connection that stopped inside a
        // sealed record. Only a clean stop counts as the peer closing.
        if (!reader_.Finish()) {
            End(SessionEnd::Fault, reader_.Fault());
        } else if (!link_->AtRecordBoundary()) {
            End(SessionEnd::Fault, "the connection ended inside a sealed record");
        } else {
            End(SessionEnd::PeerClosed);
        }
        return;
    case DeviceLink::Received::BadRecord:
        End(SessionEnd::Fault, "a record from the host does not open (wrong key or damaged)");
        return;
    case DeviceLink::Received::Data:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bytes are counted before parsing, so bytes that go on to break a rule are counted too.
        stats_.AddStreamBytes(plaintext_.size());
    }
    // Feed calls OnMessage on this thread for each complete message in the buffer, before it
    // returns.
    if (!reader_.Feed(plaintext_, [this](const DeviceMessage& m) { OnMessage(m); })) {
        End(SessionEnd::Fault, reader_.Fault());
        return;
    }
    // Checked only after the whole buffer was fed, so messages that came after the Bye in the same
    // read are still recorded.
    if (bye_received_) {
        End(SessionEnd::PeerClosed, "the host said Bye");
        return;
    }
    // Hangs up only once a frame has arrived and the reader is partway through a video frame. The
    // link is shut before the ending is set, so Run then leaves its loop.
    if (options_.disconnect_mid_frame && first_frame_us_ && reader_.InsideVideoFrame()) {
        link_->Shutdown();
        End(SessionEnd::LeftMidFrame);
    }
}

void DeviceSession::OnMessage(const DeviceMessage& message) {
    // Video frames take the lock themselves in OnVideoFrame; every other message is recorded below
    // under one lock.
    if (const auto* frame = std::get_if<ReceivedVideoFrame>(&message)) {
        OnVideoFrame(*frame);
        return;
    }
    // Read before locking, so the arrival time used for a TimeSync exchange does not include any
    // wait for the mutex.
    const uint64_t now_us = NowMicroseconds();
    std::lock_guard<std::mutex> lock(mutex_);
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, HelloMessage>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::Hello));
                state_.hellos.push_back(m);
                // Only a real stream resets the per-stream state and clock frequency; a
                // placeholder is only recorded.
                if ((m.flags & kHelloFlagPlaceholder) == 0) {
                    // A new stream: its first picture needs a key frame of its own.
                    stats_.Clock().SetFrequency(m.qpcFrequency);
                    state_.frames_since_hello = 0;
                    key_frame_seen_ = false;
                    key_frame_asked_ = false;
                    decoder_.reset();
                }
            } else if constexpr (std::is_same_v<T, TimeSyncReply>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::TimeSync));
                stats_.Clock().AddExchange(m.echoedDeviceTime, now_us, m.driverCounter);
                ++state_.time_sync_replies;
            } else if constexpr (std::is_same_v<T, AdvisoryMessage>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::Advisory));
                state_.advisories.push_back(m);
            } else if constexpr (std::is_same_v<T, ReceivedDisplayId>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::DisplayId));
                state_.display_ids.push_back(m.containerId);
            } else if constexpr (std::is_same_v<T, ReceivedCursorShape>) {
                // Cursor messages are counted, not added to message_order.
                ++state_.cursor_shapes;
            } else if constexpr (std::is_same_v<T, CursorPositionMessage>) {
                ++state_.cursor_positions;
            } else if constexpr (std::is_same_v<T, ReceivedViewportAck>) {
                state_.message_order.push_back(
                    static_cast<uint8_t>(StreamMessageType::ViewportAck));
            } else if constexpr (std::is_same_v<T, ReceivedBye>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::Bye));
                ++state_.byes;
                // ReadOnce ends the session on this flag after Feed returns.
                bye_received_ = true;
            } else if constexpr (std::is_same_v<T, ReceivedForegroundApp>) {
                state_.message_order.push_back(
                    static_cast<uint8_t>(StreamMessageType::ForegroundApp));
                state_.foreground_apps.push_back(m.name);
            } else if constexpr (std::is_same_v<T, ReceivedDriverStatus>) {
                state_.message_order.push_back(
                    static_cast<uint8_t>(StreamMessageType::DriverStatus));
                state_.driver_statuses.push_back(m.value);
            } else if constexpr (std::is_same_v<T, ReceivedHostTransports>) {
                state_.message_order.push_back(
                    static_cast<uint8_t>(StreamMessageType::HostTransports));
                state_.host_transports.push_back(m.value);
            } else if constexpr (std::is_same_v<T, PeerVersionInfo>) {
                state_.message_order.push_back(
                    static_cast<uint8_t>(StreamMessageType::PeerVersion));
                state_.host_versions.push_back(m);
            } else if constexpr (std::is_same_v<T, ReceivedAudioFrame>) {
                state_.message_order.push_back(static_cast<uint8_t>(StreamMessageType::AudioFrame));
                // The first frame is never counted as out of order. Example: timestamps 100 then
                // 100 count once, and 100 then 90 count once.
                if (state_.audio_frames > 0 && m.timestamp <= state_.audio_last_timestamp) {
                    ++state_.audio_timestamps_out_of_order;
                }
                ++state_.audio_frames;
                state_.audio_unit_bytes += m.unit_bytes;
                state_.audio_rate = m.rate;
                state_.audio_last_timestamp = m.timestamp;
                if (state_.audio_first.size() < kAudioFramesKept) state_.audio_first.push_back(m);
            }
        },
        message);
    changed_.notify_all();
}

void DeviceSession::OnVideoFrame(const ReceivedVideoFrame& frame) {
    const uint64_t now_us = NowMicroseconds();
    // Set once, on the device thread, which is the only one that reads it in Tick.
    if (!first_frame_us_) first_frame_us_ = now_us;
    bool ask_for_key_frame = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_.AddFrame(now_us, frame.captureTime, frame.data.size(), frame.keyframe);
        ++state_.frames;
        ++state_.frames_since_hello;
        if (frame.keyframe) {
            key_frame_seen_ = true;
            // A key frame allows a new recovery request for the next gap.
            recovery_asked_ = false;
        }
        // Joining a stream between key frames: the pictures cannot start until the next one.
        if (!key_frame_seen_ && !key_frame_asked_) {
            key_frame_asked_ = true;
            ask_for_key_frame = true;
            ++state_.keyframe_requests;
        }
        // With no Hello yet, or an HEVC one, the stream is not treated as H.264.
        const bool h264 = !state_.hellos.empty() && !state_.hellos.back().isHevc;
        // Pictures lost on the way (the driver replaced an unsent one): what follows decodes from
        // the wrong references until a key frame, so a device that decodes asks for one, once
        // until it comes.
        if (options_.decode && h264 && frame_numbers_.SkipsPictures(frame.data) &&
            key_frame_seen_ && !recovery_asked_) {
            recovery_asked_ = true;
            ask_for_key_frame = true;
            ++state_.keyframe_requests;
        }
        if (options_.decode && h264) {
            // Made on first use. A stream-announcing Hello drops it, so each stream decodes from
            // scratch.
            if (!decoder_) decoder_ = std::make_unique<H264Decoder>();
            const uint32_t before = decoder_->Pictures();
            (void)decoder_->Feed(frame.data);
            // Counts only the pictures this frame added.
            state_.decoded_pictures += decoder_->Pictures() - before;
        }
        changed_.notify_all();
    }
    // Sent after the lock is released.
    if (ask_for_key_frame) (void)link_->Send(MakeFrame(StreamMessageType::KeyframeRequest));
}

bool DeviceSession::WaitUntil(const std::function<bool(const DeviceState&)>& test,
                              std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait also ends on any ending. The test is then asked once more, so the result is the
    // test's answer alone.
    changed_.wait_for(lock, wait,
                      [&] { return test(state_) || state_.end != SessionEnd::Running; });
    return test(state_);
}

DeviceState DeviceSession::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceState copy = state_;
    // Only the copy gets the summary; state_.stats itself is never filled.
    copy.stats = stats_.Summarize();
    return copy;
}

StreamSummary DeviceSession::StatsSince(uint64_t from_us) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_.Summarize(from_us);
}

RgbPicture DeviceSession::LastPicture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty before the first H.264 stream is decoded, and again after a new Hello drops the
    // decoder.
    return decoder_ ? decoder_->LastPicture() : RgbPicture{};
}

bool DeviceSession::SendClientMode(const ClientModeRequest& mode) {
    return Send(BuildClientModeMessage(mode));
}

bool DeviceSession::Send(std::span<const uint8_t> message) {
    // False when Start stopped before a link was opened.
    return link_ && link_->Send(message);
}

void DeviceSession::Close(bool say_bye) {
    // A mutex of its own serialises concurrent Close calls; the device thread never takes it, so
    // the join below cannot deadlock.
    std::lock_guard<std::mutex> close_lock(close_mutex_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
    // The thread is joined before link_ is used here, so the two never use the link at the same
    // time.
    if (thread_.joinable()) thread_.join();
    if (!link_) return;
    bool running = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running = state_.end == SessionEnd::Running;
    }
    // A Bye goes out only while the session still runs, not after the host's Bye, a fault or a
    // hang-up.
    if (running && say_bye) (void)link_->Send(MakeFrame(StreamMessageType::Bye));
    link_->Shutdown();
    // Takes effect only when no other ending was recorded first.
    End(SessionEnd::Closed);
}

} // namespace quillspring::device_sim
