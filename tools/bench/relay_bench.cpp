#include "tools/bench/relay_bench.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/stream_framing.h"
#include "common/stream_messages.h"
#include "common/stream_socket.h"
#include "host/power/keep_awake.h"
#include "host/power/testing/no_power_requests.h"
#include "host/stream/session_parts.h"
#include "host/transport/key_derivation.h"
#include "host/transport/record_layer.h"
#include "host/transport/sealed_device_sender.h"
#include "host/transport/socket_session.h"
#include "host/transport/socket_sessions.h"
#include "tools/device_sim/device_session.h"
#include "tools/device_sim/testing/stream_socket_channel.h"
#include "tools/device_sim/testing/test_driver.h"

namespace quillspring::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using device_sim::DeviceOptions;
using device_sim::DeviceSession;
using device_sim::DeviceState;
using device_sim::TestDriver;
using testing::NoPowerRequests;

// The device's link, the host session's keys and the reopening of timed writes all come from this
// one key, so they agree.
const std::vector<uint8_t> kPreSharedKey(32, 0x3C);
constexpr size_t kCopySize = 256 * 1024; // as the host's driver reads

// Notes the time and bytes of every read, or every write, of a channel.
class TimedChannel final : public IByteChannel {
public:
    // at is taken before the lock, so waiting for the lock does not shift the time; bytes is a
    // copy, kept so the stream can be rebuilt later.
    struct Event {
        Clock::time_point at;
        std::vector<uint8_t> bytes;
    };

    TimedChannel(IByteChannel& inner, bool note_reads, bool note_writes)
        : inner_(inner), note_reads_(note_reads), note_writes_(note_writes) {}

    int Read(uint8_t* buffer, size_t capacity) override {
        const int got = inner_.Read(buffer, capacity);
        if (got > 0 && note_reads_) Note(buffer, static_cast<size_t>(got));
        return got;
    }
    bool Write(const uint8_t* data, size_t length) override {
        const bool ok = inner_.Write(data, length);
        if (ok && note_writes_) Note(data, length);
        return ok;
    }
    void Shutdown() override { inner_.Shutdown(); }

    // Returns a copy made under the lock; the callers here read it only after Middle has stopped.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void Note(const uint8_t* bytes, size_t n) {
        const Clock::time_point at = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({at, std::vector<uint8_t>(bytes, bytes + n)});
    }

    IByteChannel& inner_;
    const bool note_reads_;
    const bool note_writes_;
    std::mutex mutex_;
    std::vector<Event> events_;
};

// Copies one direction until either end goes.
void Copy(IByteChannel& from, IByteChannel& to, size_t size) {
    std::vector<uint8_t> buffer(size);
    for (;;) {
        const int got = from.Read(buffer.data(), buffer.size());
        // A read of zero or less, or a failed write, ends the loop; shutting both ends then
        // unblocks the thread copying the other way.
        if (got <= 0 || !to.Write(buffer.data(), static_cast<size_t>(got))) break;
    }
    from.Shutdown();
    to.Shutdown();
}

// What stands between the device and the driver on one road: it takes one device connection,
// dials the driver and carries the bytes both ways until either end goes.
class Middle {
public:
    Middle(Road road, uint16_t driver_port, bool timed)
        : road_(road), driver_port_(driver_port), timed_(timed) {
        // Backlog of one, since a rig has one device. If listening fails, no thread starts and
        // Port returns 0.
        ListenResult listening = ListenOnLoopback(0, 1);
        listener_ = std::move(listening.socket);
        if (listener_) thread_ = std::thread([this] { Serve(); });
    }
    ~Middle() { Stop(); }

    uint16_t Port() const { return listener_ ? listener_->Port() : 0; }

    // Under the lock, Stop marks stopping and breaks every blocking call: Abort ends the accept,
    // and Shutdown ends reads on channels already published. The join happens outside the lock
    // because Serve takes the same lock.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            if (listener_) listener_->Abort();
            if (device_) device_->Shutdown();
            if (driver_) driver_->Shutdown();
        }
        if (thread_.joinable()) thread_.join();
    }

    // The reads from the driver and the writes to the device; after Stop.
    std::vector<TimedChannel::Event> DriverReads() {
        return driver_timed_ ? driver_timed_->Events() : std::vector<TimedChannel::Event>{};
    }
    std::vector<TimedChannel::Event> DeviceWrites() {
        return device_timed_ ? device_timed_->Events() : std::vector<TimedChannel::Event>{};
    }

private:
    void Serve() {
        std::unique_ptr<OwningSocketChannel> device = device_sim::AcceptChannel(*listener_);
        std::unique_ptr<IStreamSocket> dialled = ConnectToLoopback(driver_port_);
        if (!device || !dialled) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Stop may have run while the accept or dial was in progress. Checking under the same
            // lock means channels are published only if a later Stop will still shut them down.
            if (stopping_) return;
            device_ = std::move(device);
            driver_ = std::make_unique<OwningSocketChannel>(std::move(dialled));
            // Only device writes and driver reads are noted, and only when timed; the other
            // directions pass straight through.
            device_timed_.emplace(*device_, false, timed_);
            driver_timed_.emplace(*driver_, timed_, false);
        }
        if (road_ == Road::PlainCopy) {
            // Device to driver runs on its own thread with a 64 KiB buffer, while driver to device
            // runs here at the host's read size.
            std::thread up([this] { Copy(*device_timed_, *driver_timed_, 64 * 1024); });
            Copy(*driver_timed_, *device_timed_, kCopySize);
            up.join();
            return;
        }
        RunHostSession(road_ == Road::HostSealed);
    }

    // The host's socket session as a Wi-Fi connection runs it, after admission.
    void RunHostSession(bool sealed) {
        NoPowerRequests power;
        KeepAwakeState keep_awake(power, {});
        StreamProcessState stream;
        SessionEnvironment env{stream, keep_awake, {}, {}, {}, {}};
        SocketSessionRegistry registry;
        // The registry entry stands for this connection; the sender is registered only while
        // RunSocketSession runs, and the entry is removed afterwards.
        const SocketSessionRegistry::EntryId entry = registry.Add(nullptr);
        // The clear road uses default keys with sealing off. The sender gets h2c and the opener
        // gets c2h.
        const WifiSessionKeys keys =
            sealed ? DeriveWifiKeysFromPsk(kPreSharedKey) : WifiSessionKeys{};
        SealedDeviceSender sender(*device_timed_, keys.h2c, sealed);
        RecordOpener opener(keys.c2h);
        {
            const SocketSessionRegistry::SenderRegistration registered(registry, entry, sender);
            RunSocketSession(env, registry, entry,
                             {*device_timed_,
                              *driver_timed_,
                              sender,
                              opener,
                              sealed,
                              sealed ? "qr-psk" : "clear/no-psk",
                              {},
                              {}});
        }
        (void)registry.Remove(entry);
    }

    const Road road_;
    const uint16_t driver_port_;
    const bool timed_;
    std::unique_ptr<IListeningSocket> listener_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::unique_ptr<OwningSocketChannel> device_;
    std::unique_ptr<OwningSocketChannel> driver_;
    std::optional<TimedChannel> device_timed_;
    std::optional<TimedChannel> driver_timed_;
    std::thread thread_;
};

DeviceOptions DeviceOn(Road road, uint16_t port, uint32_t feature_mask) {
    DeviceOptions options;
    options.port = port;
    options.feature_mask = feature_mask;
    // Only the host roads send host messages; on the plain copy the device receives only the
    // driver's bytes.
    options.expect.host_messages = road != Road::PlainCopy;
    options.decode = false;
    options.pen_input = false;
    options.connect_wait = 5s;
    // The sealed road's device holds the same pre-shared key, so its link matches the keys the
    // host derives.
    if (road == Road::HostSealed) {
        options.link.security = device_sim::LinkSecurity::PreSharedKey;
        options.link.pre_shared_key = kPreSharedKey;
    }
    return options;
}

// The stand-in driver sending frames of one size at one pace, the road, and the device at its
// end; stopped device first.
struct Rig {
    // Built in order: driver, then Middle with the driver's port, then the device with Middle's
    // port. If the driver fails to start, middle and device stay null and Streaming returns false.
    Rig(Road road, size_t frame_bytes, uint32_t frames_per_second, uint32_t feature_mask,
        bool timed)
        : driver({device_sim::BulkFrames(frame_bytes), static_cast<uint8_t>(EncoderKind::Software),
                  frames_per_second}) {
        if (!driver.Start()) return;
        middle = std::make_unique<Middle>(road, driver.Port(), timed);
        device = std::make_unique<DeviceSession>(DeviceOn(road, middle->Port(), feature_mask));
    }
    ~Rig() { Stop(); }

    // Everything started and the first frame arrived.
    bool Streaming() {
        // The device is started and then given up to 10 s to count its first frame.
        return device && device->Start() &&
               device->WaitUntil([](const DeviceState& s) { return s.frames > 0; }, 10s);
    }
    void Stop() {
        if (device) device->Close(false);
        if (middle) middle->Stop();
        driver.Stop();
    }

    TestDriver driver;
    std::unique_ptr<Middle> middle;
    std::unique_ptr<DeviceSession> device;
};

// Where each frame begins (its VideoFrame, or the FrameChunk at offset 0) and ends (its VideoFrame,
// or the last FrameChunk), as offsets in the concatenated stream.
struct FrameBounds {
    std::vector<size_t> starts;
    std::vector<size_t> ends; // one past the frame's last byte
};

// Walks the stream message by message with a 64 MiB limit and stops at the first incomplete
// message, such as a tail cut off by Stop. For example, a VideoFrame at offset 0 that takes 1000
// bytes gives start 0 and end 1000; other message types add neither.
FrameBounds FindFrames(const std::vector<uint8_t>& stream) {
    FrameBounds bounds;
    size_t at = 0;
    for (;;) {
        const FrameView m = ReadFrame(std::span(stream).subspan(at), 64u << 20);
        if (m.status != FrameStatus::Complete) break;
        const auto type = static_cast<StreamMessageType>(m.type);
        std::optional<FrameChunkView> piece;
        if (type == StreamMessageType::FrameChunk) piece = ParseFrameChunk(m.payload);
        if (type == StreamMessageType::VideoFrame || (piece && piece->offset == 0)) {
            bounds.starts.push_back(at);
        }
        if (type == StreamMessageType::VideoFrame || (piece && piece->last)) {
            bounds.ends.push_back(at + m.used);
        }
        at += m.used;
    }
    return bounds;
}

// The index of the event that holds byte `offset` of the events' concatenated bytes.
size_t EventHolding(const std::vector<size_t>& event_ends, size_t offset) {
    // event_ends holds running totals, so upper_bound finds the first event that ends past the
    // offset: with ends 100, 250 and 400, offset 99 gives 0 and offset 100 gives 1.
    return static_cast<size_t>(std::upper_bound(event_ends.begin(), event_ends.end(), offset) -
                               event_ends.begin());
}

// The events' bytes in one stream, with where each event ends in it. Sealed writes are opened
// first, so that offsets are those of the plaintext.
std::vector<uint8_t> Concatenate(const std::vector<TimedChannel::Event>& events, bool sealed,
                                 std::vector<size_t>& ends) {
    std::vector<uint8_t> stream;
    // Uses the h2c key derived from the same pre-shared key that the host's sender sealed device
    // writes with; it is not used on the clear roads.
    RecordOpener opener(DeriveWifiKeysFromPsk(kPreSharedKey).h2c);
    for (const TimedChannel::Event& e : events) {
        if (sealed) {
            // If a write fails to open, the stream stops there and later frames are not found.
            if (!opener.Feed(e.bytes, stream)) break;
        } else {
            stream.insert(stream.end(), e.bytes.begin(), e.bytes.end());
        }
        // One end is pushed for each processed event, as plaintext offsets when sealed, so
        // EventHolding can map a frame's offsets back to the write that carried them.
        ends.push_back(stream.size());
    }
    return stream;
}

// Takes the nearest rank on a sorted copy: with 200 values, 0.99 gives rank 198 and so
// values[197]; with 5 values, 0.5 gives rank 3, the middle one. The clamp maps rank 0 to the first
// value; the caller here never passes an empty list.
double Percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(values.size())));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

} // namespace

const char* RoadName(Road road) {
    switch (road) {
    case Road::PlainCopy:
        return "plain loopback TCP copy";
    case Road::HostClear:
        return "host relay, clear";
    case Road::HostSealed:
        return "host relay, sealed (AES-256-GCM)";
    }
    return "?";
}

Throughput MeasureThroughput(Road road, size_t frame_bytes, std::chrono::milliseconds duration) {
    Throughput result;
    // Frames faster than any road takes them: the driver always has the newest one ready.
    Rig rig(road, frame_bytes, 100000, 0, false); // whole VideoFrames
    if (!rig.Streaming()) return result;
    // The first half second after the first frame is left out of the window.
    std::this_thread::sleep_for(500ms);
    const DeviceState before = rig.device->Snapshot();
    const auto start = Clock::now();
    std::this_thread::sleep_for(duration);
    const DeviceState after = rig.device->Snapshot();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rig.Stop();
    // Divides the bytes the device counted during the window by the window's length: 3,000,000,000
    // bytes in 3.0 s gives 1000 MB/s.
    result.megabytes_per_second =
        static_cast<double>(after.stats.stream_bytes - before.stats.stream_bytes) / 1e6 / seconds;
    result.frames = after.frames - before.frames;
    // ok holds only if the device's session was still running when the window closed.
    result.ok = after.end == device_sim::SessionEnd::Running;
    return result;
}

TimeInHost MeasureTimeInHost(Road road, size_t frame_bytes, uint32_t frames_per_second,
                             std::chrono::milliseconds duration) {
    TimeInHost result;
    Rig rig(road, frame_bytes, frames_per_second, kClientCapsFrameChunk, true); // as apps ask
    if (!rig.Streaming()) return result;
    std::this_thread::sleep_for(duration);
    const bool running = rig.device->Snapshot().end == device_sim::SessionEnd::Running;
    rig.Stop();

    const auto reads = rig.middle->DriverReads();
    const auto writes = rig.middle->DeviceWrites();
    std::vector<size_t> read_ends, write_ends;
    const FrameBounds in = FindFrames(Concatenate(reads, false, read_ends));
    const FrameBounds out = FindFrames(Concatenate(writes, road == Road::HostSealed, write_ends));
    std::vector<double> times;
    // The k-th frame read from the driver is paired with the k-th frame written to the device, up
    // to the shorter of the two counts; at 60 frames/s the first 30 pairs are skipped.
    const size_t frames = std::min(in.starts.size(), out.ends.size());
    for (size_t k = frames_per_second / 2; k < frames; ++k) { // after half a second of warm-up
        const auto first_in = reads[EventHolding(read_ends, in.starts[k])].at;
        // Because ends are one past each frame, out.ends[k] - 1 is the frame's last byte, and the
        // time taken is that of the write that carried it.
        const auto last_out = writes[EventHolding(write_ends, out.ends[k] - 1)].at;
        times.push_back(std::chrono::duration<double, std::milli>(last_out - first_in).count());
    }
    if (times.empty()) return result;
    result.median_ms = Percentile(times, 0.5);
    result.p99_ms = Percentile(times, 0.99);
    result.frames = times.size();
    result.ok = running;
    return result;
}

} // namespace quillspring::bench
