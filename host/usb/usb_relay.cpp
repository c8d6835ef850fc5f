/*
 * Runs one USB session by handing the phone's pipe pair and the driver connection to the shared
 * relay session, with hooks that add the cable tier's behaviour. The driver side is wrapped so
 * that a quit makes reads return 0. Every byte bound for the phone passes through PhoneSender,
 * which dumps it, writes it fully to the OUT pipe and counts it. The Bye hooks go through the
 * process-wide request, keyed by the slot's session number. The outcome's boundary flag is stored
 * for the next session.
 */
#include "host/usb/usb_relay.h"

#include <memory>

#include "host/base/log.h"
#include "host/stream/relay_session.h"
#include "host/usb/accessory_channel.h"
#include "host/usb/usb_dump.h"
#include "host/usb/usb_wait.h"

namespace quillspring {
namespace {

// Minimum gap between two throughput log lines, on the same millisecond clock as Now().
constexpr uint64_t kThroughputLineMs = 1000;

// Widens a size for the %llu format.
unsigned long long Count(size_t n) {
    return n;
}

// The driver connection as the relay reads it: once the host is quitting, it reads as closed, so
// that the relay's loop ends at the next chunk.
class QuitCheckedChannel final : public IByteChannel {
public:
    QuitCheckedChannel(IByteChannel& inner, std::function<bool()> quitting)
        : inner_(inner), quitting_(std::move(quitting)) {}

    // Checking quit again after the inner read drops a chunk that arrived after quit, and
    // returning 0 reads as the connection closing.
    int Read(uint8_t* buffer, size_t capacity) override {
        if (Quitting()) return 0;
        const int n = inner_.Read(buffer, capacity);
        return Quitting() ? 0 : n;
    }
    bool Write(const uint8_t* data, size_t length) override { return inner_.Write(data, length); }
    void Shutdown() override { inner_.Shutdown(); }

private:
    // An empty function never counts as quitting.
    bool Quitting() const { return quitting_ && quitting_(); }

    IByteChannel& inner_;
    const std::function<bool()> quitting_;
};

// What the relay sends to the phone, and what it says about it.
class PhoneSender {
public:
    PhoneSender(IUsbInterface& usb, uint8_t out_pipe, StreamProcessState& stream,
                MillisecondClock clock, std::unique_ptr<UsbStreamDump> dump)
        : usb_(usb), out_pipe_(out_pipe), stream_(stream), clock_(std::move(clock)),
          dump_(std::move(dump)), last_line_(Now()) {}

    // Every byte the relay sends goes through here: driver chunks, host messages and Bye.
    bool Write(std::span<const uint8_t> bytes) {
        if (dump_) dump_->Write(bytes);
        size_t written = 0;
        // The bytes actually written are counted even when the write fails part-way. The dump has
        // already received the whole span before the write.
        const uint32_t err = WritePipeFully(usb_, out_pipe_, bytes, written);
        total_ += written;
        stream_.host_to_device_bytes += written;
        return err == 0;
    }

    void ChunkSent(std::span<const uint8_t> chunk) {
        const uint64_t now = Now();
        if (first_) {
            first_ = false;
            HostLog("[bridge] first %llu B from driver (Hello/IDR) -> device t=%llu\n",
                    Count(chunk.size()), static_cast<unsigned long long>(now));
        }
        // Example: with last_line_ at 2000, a chunk at 2999 logs nothing, while one at 3000 logs
        // the running total in whole KB and restarts the interval. last_line_ starts at
        // construction, so the first line comes at least a second after that.
        if (now - last_line_ >= kThroughputLineMs) {
            last_line_ = now;
            HostLog("[bridge] host->device %llu KB total\n",
                    static_cast<unsigned long long>(total_ / 1024));
        }
    }

private:
    uint64_t Now() const { return NowMilliseconds(clock_); }

    IUsbInterface& usb_;
    const uint8_t out_pipe_;
    StreamProcessState& stream_;
    const MillisecondClock clock_;
    const std::unique_ptr<UsbStreamDump> dump_;
    bool first_ = true;
    uint64_t total_ = 0;
    uint64_t last_line_;
};

} // namespace

bool RunUsbRelay(const UsbRelayEnvironment& env, IUsbInterface& usb, BulkPipePair pipes,
                 IByteChannel& driver, std::vector<uint8_t> held) {
    SessionEnvironment& session_env = env.session;
    UsbProcessState& state = env.usb;
    const MillisecondClock clock = ClockOrSteady(session_env.clock);

    // Only the version text is cleared here; the name is kept across sessions.
    state.client.Update([](UsbClientInfo& client) { client.version.clear(); });
    AccessoryPipeChannel phone(usb, pipes);
    QuitCheckedChannel driver_side(driver, env.quitting);
    PhoneSender sender(usb, pipes.out, session_env.stream, clock,
                       UsbStreamDump::OpenIfMarked(env.dump_folder, clock()));
    // Audio messages delivered while this is null are dropped, which covers everything before the
    // relay session is constructed.
    OutboundQueue* queue = nullptr; // the session's, once it exists
    SessionAudioLeg audio(env.audio, [&queue](std::vector<uint8_t> message) {
        if (queue) queue->Push(std::move(message));
    });

    RelaySessionConfig config;
    config.label = "USB";
    config.log_prefix = "[bridge]";
    config.over_wifi = false;
    config.device_bye_ends_session = true;
    config.held_client_bytes = std::move(held);
    // Passes on whether the previous stream to the phone stopped between two messages.
    config.started_at_boundary = state.stream_ended_at_boundary.load();

    RelaySessionHooks hooks;
    hooks.write_to_device = [&sender](std::span<const uint8_t> bytes) {
        return sender.Write(bytes);
    };
    hooks.driver_chunk_sent = [&sender](std::span<const uint8_t> chunk) {
        sender.ChunkSent(chunk);
    };
    hooks.client_name = [&state](const std::string& name) {
        state.client.Update([&](UsbClientInfo& client) { client.name = name; });
    };
    hooks.peer_version_text = [&state](const std::string& description) {
        state.client.Update([&](UsbClientInfo& client) { client.version = description; });
    };
    hooks.client_caps = [&audio](uint32_t mask) { audio.OnClientCaps(mask); };
    // Through the process-wide request, so that the tray ends a session whose driver is silent.
    hooks.floor_end = [&state, clock] { state.bye.Raise(clock(), state.driver_slot.Session()); };
    // A request raised for an earlier session is not this one's.
    hooks.bye_requested_elsewhere = [&state] {
        return state.bye.RaisedFor(state.driver_slot.Session());
    };
    hooks.clear_bye_request = [&state] { state.bye.Clear(); };
    hooks.relay_stopped = [&audio] { audio.Disarm(); };

    RelaySession relay(session_env, phone, driver_side, std::move(config), std::move(hooks));
    // This is set before Run. The audio lambda captured queue by reference, so it sees the new
    // value from here on.
    queue = &relay.Queue();
    const RelayOutcome outcome = relay.Run();

    // The next session reads this as its started_at_boundary.
    state.stream_ended_at_boundary = outcome.ended_at_boundary;
    if (!outcome.ended_at_boundary) {
        HostLog("[bridge] session ended mid-packet on the device stream\n");
    }
    return outcome.bye_sent || outcome.bye_received;
}

} // namespace quillspring
