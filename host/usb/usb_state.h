// What the cable tier shares across the host process: the pump's state for the tray and the
// support report, the driver connection of the running session (so that the tray and quit can end
// it), the tray's Bye request, how the last stream to the phone ended, and the phone's name and
// version. Each member carries its own lock or is atomic; the pump thread writes most of it, the
// tray thread reads it and raises the Bye request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/guarded.h"
#include "host/transport/byte_channel.h"
#include "host/usb/accessory_transport.h"

namespace quillspring {

enum class UsbBridgeState : int {
    Searching = 0,
    Connecting = 1, // the accessory's pipes are open
    Streaming = 2,
    Reconnecting = 3, // after a session
    WaitingForDriver = 4,
};

// The support report's words for the state.
const char* UsbBridgeStateReportText(UsbBridgeState state);

// The driver connection of the running USB session. Publishing and checking for quit happen under
// one mutex, and so does shutting the connection down, so that a quit can never fall between the
// two and leave a session running.
class UsbDriverSocketSlot {
public:
    // Publishes the connection unless `quitting` says so (then false, nothing published).
    [[nodiscard]] bool Publish(IByteChannel& driver, const std::function<bool()>& quitting);
    void Clear();
    // Shuts the published connection down, which ends the relay; nothing when there is none.
    void ShutDown();
    bool Serving() const;

private:
    mutable std::mutex mutex_;
    IByteChannel* driver_ = nullptr;
};

// The tray's Disconnect (and the version gate) ask the running session to say Bye.
class UsbByeRequest {
public:
    void Raise(uint64_t tick) {
        tick_ = tick;
        raised_ = true;
    }
    void Clear() { raised_ = false; }
    bool Raised() const { return raised_.load(); }
    uint64_t Tick() const { return tick_.load(); }

private:
    std::atomic<bool> raised_{false};
    std::atomic<uint64_t> tick_{0};
};

struct UsbClientInfo {
    std::string name;    // sanitised, kept until the next ClientName, also across sessions
    std::string version; // the PeerVersion description; cleared when a session starts
};

struct UsbProcessState {
    std::atomic<UsbBridgeState> bridge_state{UsbBridgeState::Searching};
    UsbDriverSocketSlot driver_slot;
    UsbByeRequest bye;
    // Whether the last stream to the phone stopped between two messages. False at start: the
    // first session after the host starts cannot know how the phone's previous stream ended.
    std::atomic<bool> stream_ended_at_boundary{false};
    Guarded<UsbClientInfo> client;
    HandshakeNoticeState handshake_notices{HandshakeNotice::None};
};

// The host process's one instance.
UsbProcessState& UsbState();

} // namespace quillspring
