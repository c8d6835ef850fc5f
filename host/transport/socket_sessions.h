// The live socket sessions of the process, Wi-Fi and usbmux alike, and the LAN listener's socket:
// what the tray lists and ends, what the pair window and the support report read.
//
// Every step is taken under the registry's mutex. The tray's Bye goes out through a session's
// sender while that mutex is held, so the lock order is registry, then sender; no session code
// takes the registry's mutex while it holds a sender's. A session clears its sender here before
// destroying it. Device sockets carry a send time-out, so that a device that stopped reading
// cannot hold a sender's mutex, and with it the tray, for longer than that.
//
// Portable: a session's sockets are stream sockets, whose Abort wakes every call blocked on them at
// once; the listening socket is a plain number, closed through the function the registry is given.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/stream_socket.h"

namespace quillspring {

class SealedDeviceSender;

// Socket-session threads running (Wi-Fi and usbmux), and those of them inside the driver-down hold.
extern std::atomic<int> ActiveSocketSessions;
extern std::atomic<int> HeldSocketSessions;
// True while the LAN listener accepts.
extern std::atomic<bool> WifiListenerUp;

using SessionSocket = uint64_t; // a SOCKET
inline constexpr SessionSocket kNoSessionSocket = ~uint64_t{0};

// A session's socket as the registry ends it: Abort shuts it down and wakes the session's calls,
// Close closes it.
using SessionStream = std::shared_ptr<IStreamSocket>;

// What the tray, the pair window and the support report see of one session.
struct SocketSessionView {
    SessionSocket device = kNoSessionSocket;
    bool driver_dialled = false;
    std::string client_name;
    std::string peer_version;
    // The registry's entry id: unlike the socket number, which Windows reuses, it names this
    // session alone.
    uint64_t id = 0;
};

// How long the tray lets a relaying session put its Bye in at the next message boundary before it
// shuts the session's sockets down.
inline constexpr std::chrono::milliseconds kSessionByeGrace{250};

class SocketSessionRegistry {
public:
    using EntryId = uint64_t;
    static constexpr EntryId kNoEntry = 0;

    explicit SocketSessionRegistry(std::function<void(SessionSocket)> close_listener)
        : close_listener_(std::move(close_listener)) {}

    // --- The listener ---
    // False when the sessions were stopped already (the socket is then not kept).
    [[nodiscard]] bool SetListener(SessionSocket listener);
    // Closes the listening socket unless the tray did.
    void CloseListener();

    // --- A session's thread ---
    // Adds the entry for the device socket (its number names the session to the tray, the
    // stream is the socket the session speaks through) and counts the session in
    // ActiveSocketSessions; n is the count after it. kNoEntry, with nothing added, once StopAll
    // has run: a session that starts while the host quits is not served.
    EntryId Add(SessionSocket device, SessionStream stream, int* n = nullptr);
    void SetSender(EntryId id, SealedDeviceSender* sender);
    void SetDriverSocket(EntryId id, SessionStream driver);
    void SetClientName(EntryId id, std::string name);
    void SetPeerVersion(EntryId id, std::string text);
    // While the relay runs, the tray's Bye is a request that the relay honours at the next
    // message boundary; outside it the stream stands between messages and the Bye goes at once.
    void SetRelaying(EntryId id, std::shared_ptr<std::atomic<bool>> bye_request);
    void ClearRelaying(EntryId id);
    void ClearSender(EntryId id);
    // Removes the entry, closes its device socket and its driver socket, and returns
    // ActiveSocketSessions after the decrement.
    int Remove(EntryId id);

    // --- The tray ---
    // Closes the listener, says Bye to every device and shuts every session's sockets down; from
    // then on Add refuses.
    void StopAll();
    // The same for one session; false when it has ended (its id is never given again).
    bool Disconnect(EntryId id);
    std::vector<SocketSessionView> Snapshot() const;
    bool stopped() const;

private:
    struct Entry {
        EntryId id = kNoEntry;
        SessionSocket device = kNoSessionSocket;
        SessionStream device_stream;
        SessionStream driver;
        std::string client_name;
        std::string peer_version;
        SealedDeviceSender* sender = nullptr;
        std::shared_ptr<std::atomic<bool>> bye_request; // set while relaying
    };
    Entry* Find(EntryId id);
    // Under the mutex: Bye now or requested; true when the entry waits for its relay's Bye.
    bool SayBye(Entry& entry);
    void ShutSockets(const Entry& entry);
    void EndSessions(const std::function<bool(const Entry&)>& which);

    const std::function<void(SessionSocket)> close_listener_;
    mutable std::mutex mutex_;
    std::condition_variable removed_;
    SessionSocket listener_ = kNoSessionSocket;
    bool stopped_ = false;
    EntryId next_id_ = 1;
    std::vector<Entry> entries_;
};

// The process's registry, on the platform's sockets.
SocketSessionRegistry& SocketSessions();

} // namespace quillspring
