// One device session's relay between the device and its own connection to the display driver,
// whatever the transport: the cable tier wraps its bulk pipes, the socket tiers their (sealed)
// sockets, each as an IByteChannel, and every tier runs this same core.
//
// The session owns its parts for exactly its lifetime, built in this order and torn down in the
// reverse order: the keep-awake guard, the mode guard (its worker started at once), the stylus,
// the key-combination session, the outbound queue, the peer-version gate, the stream sniffer and
// the inspector. Run starts a reader thread that forwards the device's bytes to the driver
// unchanged and then reads them; on the calling thread it forwards the driver's bytes to the
// device, reading them in passing and splicing the host's messages in at message boundaries. It
// returns when either direction has ended: a peer closing or failing, a failed write, a Bye
// spliced in on request, or (for the cable tier) the device's own Bye. Before it returns, both
// channels are shut down, the reader is joined and the mode guard's worker is stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/power/keep_awake.h"
#include "host/stream/client_inspector.h"
#include "host/stream/host_splice.h"
#include "host/stream/outbound_queue.h"
#include "host/stream/peer_version_gate.h"
#include "host/stream/session_parts.h"
#include "host/stream/stream_sniffer.h"
#include "host/transport/byte_channel.h"

namespace quillspring {

inline constexpr size_t kDriverReadSize = 256 * 1024; // a whole encoded frame, usually
inline constexpr size_t kDeviceReadSize = 64 * 1024;

struct RelaySessionConfig {
    const char* label = "?";             // "USB" or "WiFi": log lines and the parts' labels
    const char* log_prefix = "[bridge]"; // "[bridge] wifi:" for the socket tiers
    bool over_wifi = false;              // what the connect notice says of the device's link
    // A device read that is exactly one short Bye is the device leaving: the session ends and the
    // Bye is not forwarded (the cable tier). Otherwise a device Bye is relayed like any message.
    bool device_bye_ends_session = false;
    // Device bytes that came before the driver link existed; the driver gets them first.
    std::vector<uint8_t> held_client_bytes;
    // Whether the stream to this device stood at a message boundary when the session began.
    bool started_at_boundary = true;
};

// What the transport adds. Every hook may be empty.
struct RelaySessionHooks {
    // Writes bytes to the device; false when the device is gone. Empty: the device channel.
    std::function<bool(std::span<const uint8_t>)> write_to_device;
    // After a driver chunk went out to the device (counters, throughput lines).
    std::function<void(std::span<const uint8_t> chunk)> driver_chunk_sent;
    std::function<void(const std::string& sanitizedName)> client_name;
    std::function<void(uint32_t featureMask)> client_caps;
    std::function<void(const std::string& description)> peer_version_text;
    // The gate ends the session. Empty: RequestBye.
    std::function<void()> floor_end;
    // A Bye request raised outside the session (the tray's, for the cable tier), and its clearing
    // when the session ends.
    std::function<bool()> bye_requested_elsewhere;
    std::function<void()> clear_bye_request;
    // Both directions have stopped; the mode guard and the other parts are still there.
    std::function<void()> relay_stopped;
};

struct RelayOutcome {
    bool bye_sent = false;          // a Bye went to the device
    bool bye_received = false;      // the device left with a Bye (device_bye_ends_session)
    bool ended_at_boundary = false; // the stream to the device stopped between messages
};

class RelaySession {
public:
    // env must outlive the session; the channels must outlive Run.
    RelaySession(SessionEnvironment& env, IByteChannel& device, IByteChannel& driver,
                 RelaySessionConfig config, RelaySessionHooks hooks = {});
    ~RelaySession();
    RelaySession(const RelaySession&) = delete;
    RelaySession& operator=(const RelaySession&) = delete;

    // Once.
    RelayOutcome Run();

    // Any thread: a Bye goes to the device at the next message end in the driver's stream, in
    // place of the rest of that chunk, and the session ends. While the driver sends nothing the
    // request waits; whoever raised it shuts the driver channel down after a while, and the Bye
    // then goes out at the end when the stream stands at a boundary.
    void RequestBye() { byeRequested_ = true; }
    // Where other threads queue host messages for this device (the audio leg).
    OutboundQueue& Queue() { return queue_; }

private:
    void ReadDevice();
    [[nodiscard]] bool ForwardToDriver(std::span<const uint8_t> bytes);
    void OnClientName(std::span<const uint8_t> name);
    void PumpDriver();
    void SpliceBye(std::span<const uint8_t> chunk, size_t boundary);
    [[nodiscard]] bool SendChunk(std::span<const uint8_t> chunk, const StreamMarks& marks);
    void SendByeAtEnd();
    [[nodiscard]] bool WriteToDevice(std::span<const uint8_t> bytes);
    bool ByeRequested() const;
    SnifferHooks MakeSnifferHooks();
    ClientMessageSinks MakeInspectorSinks();

    SessionEnvironment& env_;
    IByteChannel& device_;
    IByteChannel& driver_;
    const RelaySessionConfig config_;
    const RelaySessionHooks hooks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> byeRequested_{false};
    std::atomic<bool> byeReceived_{false};
    bool byeSent_ = false;        // driver-reading thread
    bool atBoundary_;             // driver-reading thread
    bool clientNameSeen_ = false; // device-reading thread
    bool ran_ = false;

    // The parts, in order of construction.
    KeepAwakeSessionGuard keepAwake_;
    std::unique_ptr<ISessionModeGuard> modeGuard_;
    std::unique_ptr<ISessionStylus> stylus_;
    std::unique_ptr<ISessionMacro> macro_;
    OutboundQueue queue_;
    PeerVersionGate gate_;
    RelayStreamSniffer sniffer_;
    HostMessageSplicer splicer_;
    ClientMessageInspector inspector_;
    std::thread reader_; // last, so that it is joined before any part goes
};

} // namespace quillspring
