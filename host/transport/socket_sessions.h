// The live socket sessions of the process, Wi-Fi and usbmux alike, and the LAN listener's socket:
// what the tray lists and ends, what the pair window and the support report read.
//
// Sessions are named by the registry's entry id, never by socket number (Windows reuses those).
// The registry's mutex guards its entries only: no send and no socket call happens under it, so
// the tray, the session threads and the readers never wait for a stalled device while they take
// it. The tray's Bye goes out through a session's sender after the mutex is released; the
// session's SenderRegistration, which withdraws the sender before it is destroyed, waits for such
// a Bye to finish. Device sockets carry a send time-out, so a device that stopped reading holds
// the tray (not the registry) for at most that long.
//
// Portable: a session's sockets are stream sockets, whose Abort wakes every call blocked on them at
// once; the listener is a listening socket, whose Abort ends its accept.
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

// A session's socket as the registry ends it: Abort shuts it down and wakes the session's calls,
// Close closes it.
using SessionStream = std::shared_ptr<IStreamSocket>;

using SocketSessionId = uint64_t;
inline constexpr SocketSessionId kNoSocketSession = 0;

// What the tray, the pair window and the support report see of one session. `id` is what they
// hand back to Disconnect.
struct SocketSessionView {
    SocketSessionId id = kNoSocketSession;
    bool driver_dialled = false;
    bool relaying = false; // the stream runs (not admission, the first-byte wait or the hold)
    std::string client_name;
    std::string peer_version;
    std::string peer_address; // the device's IPv4 address as accepted; empty when not known
};

// How long the tray lets a relaying session put its Bye in at the next message boundary before it
// shuts the session's sockets down.
inline constexpr std::chrono::milliseconds kSessionByeGrace{250};

class SocketSessionRegistry {
public:
    using EntryId = SocketSessionId;
    static constexpr EntryId kNoEntry = kNoSocketSession;

    // Waits on `changed` (with `lock` held on entry and exit) until `done` or `grace` has passed.
    // The product waits on the steady clock; tests decide at once whether the relays answer.
    using GraceWait =
        std::function<void(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                           std::chrono::milliseconds grace, const std::function<bool()>& done)>;

    SocketSessionRegistry();
    explicit SocketSessionRegistry(GraceWait grace_wait);

    // --- The listener ---
    // False when the sessions were stopped already (the socket is then not kept).
    [[nodiscard]] bool SetListener(std::shared_ptr<IListeningSocket> listener);
    // Forgets the listener (its owner closes it); StopAll no longer reaches it.
    void ReleaseListener();

    // --- A session's thread ---
    // Adds the entry for the session's device socket and counts the session in
    // ActiveSocketSessions; n is the count after it. kNoEntry, with nothing added, once StopAll
    // has run: a session that starts while the host quits is not served. peer_address: what the
    // accept reported of the device, kept for the tray's label when it is dotted IPv4 text.
    EntryId Add(SessionStream device, int* n = nullptr, std::string peer_address = {});
    void SetDriverSocket(EntryId id, SessionStream driver);
    void SetClientName(EntryId id, std::string name);
    void SetPeerVersion(EntryId id, std::string text);
    // While the relay runs, the tray's Bye is a request that the relay honours at the next
    // message boundary; outside it the stream stands between messages and the Bye goes at once.
    void SetRelaying(EntryId id, std::shared_ptr<std::atomic<bool>> bye_request);
    void ClearRelaying(EntryId id);
    // Removes the entry, closes its device socket and its driver socket, and returns
    // ActiveSocketSessions after the decrement.
    int Remove(EntryId id);

    // Offers a session's sender to the tray's Bye for as long as it lives. Declare it after the
    // sender: its destruction withdraws the sender, waiting for a Bye the tray is sending through
    // it, so the sender is never used after it is gone.
    class SenderRegistration {
    public:
        SenderRegistration(SocketSessionRegistry& registry, EntryId id, SealedDeviceSender& sender);
        ~SenderRegistration();
        SenderRegistration(const SenderRegistration&) = delete;
        SenderRegistration& operator=(const SenderRegistration&) = delete;

    private:
        SocketSessionRegistry& registry_;
        const EntryId id_;
    };

    // --- The tray ---
    // Aborts the listener, says Bye to every device and shuts every session's sockets down; from
    // then on Add refuses.
    void StopAll();
    // The same for one session; false when no session has that id.
    bool Disconnect(EntryId id);
    std::vector<SocketSessionView> Snapshot() const;
    bool stopped() const;

private:
    struct Entry {
        EntryId id = kNoEntry;
        SessionStream device_stream;
        SessionStream driver;
        std::string client_name;
        std::string peer_version;
        std::string peer_address;
        SealedDeviceSender* sender = nullptr;
        int byes_in_flight = 0;                         // tray Byes sent outside the mutex
        std::shared_ptr<std::atomic<bool>> bye_request; // set while relaying
    };
    // What the tray ends of one entry once the mutex is released.
    struct Ending {
        EntryId id = kNoEntry;
        SealedDeviceSender* sender = nullptr; // pinned by the entry's byes_in_flight
        SessionStream device_stream;
        SessionStream driver;
    };
    Entry* Find(EntryId id);
    void SetSender(EntryId id, SealedDeviceSender* sender);
    void ClearSender(EntryId id);
    void EndSessions(const std::function<bool(const Entry&)>& which);
    void ByeAndShut(const Ending& ending);
    // The relays that got a Bye request and are still there, with their sockets.
    std::vector<Ending> StillRelaying(const std::vector<EntryId>& relaying);

    const GraceWait grace_wait_;
    mutable std::mutex mutex_;
    std::condition_variable changed_; // an entry removed or a tray Bye finished
    std::shared_ptr<IListeningSocket> listener_;
    bool stopped_ = false;
    EntryId next_id_ = 1;
    std::vector<Entry> entries_;
};

// The process's registry.
SocketSessionRegistry& SocketSessions();

} // namespace quillspring
