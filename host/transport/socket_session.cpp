/*
 * Runs one device socket session: the device channel opens records on read and seals through the
 * shared SealedDeviceSender on write, and RunSocketSession wires it, the driver link, an audio leg
 * and the registry into a RelaySession through hooks. The registry holds the session's shared Bye
 * flag only while Run is running.
 */
#include "host/transport/socket_session.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "host/audio/audio_leg.h"
#include "host/base/log.h"
#include "host/stream/relay_session.h"

namespace quillspring {

int OpenedDeviceChannel::Read(uint8_t* buffer, size_t capacity) {
    if (!encrypted_) return device_.Read(buffer, capacity);
    // Loops until plaintext is buffered; when Feed yields none, the device is read again.
    while (plain_offset_ == plain_.size()) {
        plain_.clear();
        plain_offset_ = 0;
        raw_.resize(kDeviceReadSize);
        const int got = device_.Read(raw_.data(), raw_.size());
        // End of stream (0) and failures go back to the relay as they are.
        if (got <= 0) return got;
        if (!opener_.Feed(std::span<const uint8_t>(raw_.data(), static_cast<size_t>(got)),
                          plain_)) {
            HostLog("[bridge] wifi: device->driver auth/length failure; dropping\n");
            return -1;
        }
    }
    // The 1 << 30 cap keeps the count within int; bytes left over stay in plain_ for the next
    // call.
    const size_t n = std::min({capacity, plain_.size() - plain_offset_, size_t{1} << 30});
    std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plain_offset_), n, buffer);
    plain_offset_ += n;
    return static_cast<int>(n);
}

bool OpenedDeviceChannel::Write(const uint8_t* data, size_t length) {
    // Shares the session sender's lock and record order with every other writer to this device.
    return sender_.Send(std::span<const uint8_t>(data, length));
}

namespace {

// The driver-to-device counters and throughput lines of one session.
class DriverTap {
public:
    explicit DriverTap(MillisecondClock clock) : clock_(std::move(clock)) {}

    void operator()(std::span<const uint8_t> chunk) {
        if (total_ == 0) {
            HostLog("[bridge] wifi: first %d B from driver (Hello/IDR) -> device\n",
                    static_cast<int>(chunk.size()));
        }
        total_ += chunk.size();
        const uint64_t now = NowMilliseconds(clock_);
        // The first chunk logs at once; after that, chunks at 0, 400 and 1000 ms log at 0 and 1000
        // only.
        if (!logged_once_ || now - last_log_ >= 1000) {
            logged_once_ = true;
            last_log_ = now;
            HostLog("[bridge] wifi: driver->device %llu KB total\n",
                    static_cast<unsigned long long>(total_ / 1024));
        }
    }

private:
    MillisecondClock clock_;
    uint64_t total_ = 0;
    uint64_t last_log_ = 0;
    bool logged_once_ = false;
};

} // namespace

void RunSocketSession(SessionEnvironment& env, SocketSessionRegistry& registry,
                      SocketSessionRegistry::EntryId entry, SocketSessionRun run) {
    OpenedDeviceChannel device(run.device, run.opener, run.encrypted, run.sender);
    auto bye_request = std::make_shared<std::atomic<bool>>(false);

    RelaySessionConfig config;
    config.label = "WiFi";
    config.log_prefix = "[bridge] wifi:";
    config.over_wifi = true;
    config.held_client_bytes = std::move(run.held_client_bytes);
    config.started_at_boundary = true;

    // Audio messages made before the session exists are dropped, since queue stays null until
    // after construction.
    OutboundQueue* queue = nullptr; // the session's, once it exists
    SessionAudioLeg audio(
        env.parts.audio,
        [&queue](std::vector<uint8_t> message) {
            if (queue) queue->Push(std::move(message));
        },
        "wifi client caps");

    RelaySessionHooks hooks;
    SealedDeviceSender& sender = run.sender;
    // The process-wide count (the tray's KB/s, the support report) takes every byte this relay
    // sends, host messages included, as the cable tier's does; record overhead is not counted.
    std::atomic<uint64_t>& sent_to_devices = env.stream.host_to_device_bytes;
    // Only bytes whose Send succeeded are counted.
    hooks.write_to_device = [&sender, &sent_to_devices](std::span<const uint8_t> bytes) {
        if (!sender.Send(bytes)) return false;
        sent_to_devices += bytes.size();
        return true;
    };
    hooks.driver_chunk_sent = DriverTap(env.clock);
    hooks.client_name = [&registry, entry](const std::string& name) {
        registry.SetClientName(entry, name);
    };
    hooks.peer_version_text = [&registry, entry](const std::string& text) {
        registry.SetPeerVersion(entry, text);
    };
    // floor_end stays empty: the gate's Bye goes out at the next message boundary.
    hooks.bye_requested_elsewhere = [bye_request] { return bye_request->load(); };
    hooks.clear_bye_request = [bye_request] { bye_request->store(false); };
    hooks.client_caps = [&audio](uint32_t mask) { audio.OnClientCaps(mask); };
    hooks.relay_stopped = [&audio] { audio.Disarm(); };

    RelaySession session(env, device, run.driver, std::move(config), std::move(hooks));
    // Set before Run, so audio from the relay reaches the session's queue.
    queue = &session.Queue();
    if (run.encrypted) {
        HostLog("[bridge] wifi: encrypted session (AES-256-GCM, %s)\n", run.session_label);
    } else {
        HostLog("[bridge] wifi: CLEAR-TEXT session (%s)\n", run.session_label);
    }
    // The advisory goes out through the sender directly, before relaying starts, and is not added
    // to host_to_device_bytes.
    if (!run.host_transports.empty() && !run.sender.Send(run.host_transports)) {
        HostLog("[bridge] wifi: HostTransports advisory not sent (device gone?)\n");
    }
    // The registry gets the flag that bye_requested_elsewhere polls, and it is withdrawn once Run
    // returns.
    registry.SetRelaying(entry, bye_request);
    (void)session.Run();
    registry.ClearRelaying(entry);
}

} // namespace quillspring
