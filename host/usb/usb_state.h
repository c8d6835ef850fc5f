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

#include "host/base/guarded.h"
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
//
// Every publication is a new session with a number of its own (from 1, never reused), so that a
// request made for one session can never end the next.
class UsbDriverSocketSlot {
public:
    // Publishes the connection unless `quitting` says so (then false, nothing published).
    [[nodiscard]] bool Publish(IByteChannel& driver, const std::function<bool()>& quitting);
    void Clear();
    // Shuts the published connection down, which ends the relay; nothing when there is none.
    void ShutDown();
    // Shuts the connection down only while `session` is the one published (0: whichever is),
    // deciding and acting under one lock; false (nothing done) once that session is gone.
    bool ShutDownIfServing(uint64_t session);
    bool Serving() const;
    // The number of the published session; 0 while none is.
    uint64_t Session() const;

private:
    mutable std::mutex mutex_;
    IByteChannel* driver_ = nullptr;
    uint64_t session_ = 0;
    uint64_t last_session_ = 0;
};

// The tray's Disconnect (and the version gate) ask the running session to say Bye. A request
// names the session it was raised for (the slot's number; 0: whichever session runs), so that a
// session published after it neither says Bye nor is shut for it.
class UsbByeRequest {
public:
    void Raise(uint64_t tick, uint64_t session = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        tick_ = tick;
        session_ = session;
        raised_ = true;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = false;
    }
    // Clears the request only while it is still the one raised for `session`.
    void ClearFor(uint64_t session) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_ == session) raised_ = false;
    }
    bool Raised() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }
    // Raised for this session (or for whichever runs).
    bool RaisedFor(uint64_t session) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_ && (session_ == 0 || session_ == session);
    }
    uint64_t Tick() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tick_;
    }
    uint64_t Session() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return session_;
    }
    struct View {
        bool raised = false;
        uint64_t tick = 0;
        uint64_t session = 0;
    };
    View Read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {raised_, tick_, session_};
    }

private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    uint64_t tick_ = 0;
    uint64_t session_ = 0;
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

// The tray tick's end of a Bye request (its times on the steady millisecond clock the session's
// own requests use): more than 499 ms after it was raised, the session it names has its driver
// connection shut down (the request stays until the session is gone); when that session has
// ended, the request is dropped. The slot decides and acts under its one lock, so a session
// published in between is never shut for an older one's request.
enum class UsbByeTimeout { None, Waiting, ShutDown, Dropped };
UsbByeTimeout ApplyUsbByeTimeout(UsbProcessState& usb, uint64_t now_ms);

// The host process's one instance.
UsbProcessState& UsbState();

} // namespace quillspring
