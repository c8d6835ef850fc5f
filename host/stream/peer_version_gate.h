// The per-session check of the device app's version. The gate remembers the app's PeerVersion and
// decides once per session, at the app's first ClientMode or 3 s after the session began, whether
// the app is below the floor that the update checker publishes: an app below the floor that
// announced its version is only logged (it reads the floor in the host's PeerVersion and stops by
// itself); one that announced nothing is sent away (tray notice, then the session's end callback).
//
// OnPeerVersion and OnClientMode run on the session's device-reading thread, Tick on its
// driver-reading thread; the mutex serialises them and the floor is evaluated exactly once. The
// callbacks are set before the session's threads start and run without the mutex held.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "host/stream/peer_version.h"
#include "host/stream/session_clock.h"

namespace quillspring {

inline constexpr uint64_t kFloorCheckDelayMs = 3000;
// How many version changes of one session are logged; a further change gets one line more.
inline constexpr int kLoggedVersionChanges = 4;

enum class FloorVerdict : uint8_t {
    Pass = 0,       // at or above the floor (or no floor)
    BelowFloor = 1, // announced a version below the floor
    NoVersion = 2,  // announced nothing while a floor is set
};

FloorVerdict DecideFloor(uint16_t level, bool versionReceived, uint16_t floor);

struct PeerVersionGateHooks {
    std::function<void(const std::string& description)> on_version; // each new version
    std::function<void()> on_end;                // the session must end (FloorVerdict::NoVersion)
    std::function<void()> client_too_old_notice; // the tray's balloon, before on_end
};

class PeerVersionGate {
public:
    PeerVersionGate(const char* label, MillisecondClock clock, HandshakeVerdictSource verdict,
                    PeerVersionGateHooks hooks);

    void OnPeerVersion(std::span<const uint8_t> payload);
    void OnClientMode() { CheckFloor(true); }
    void Tick() { CheckFloor(false); }

    std::optional<PeerVersionInfo> Received() const;

private:
    void CheckFloor(bool force);

    const char* label_;
    MillisecondClock clock_;
    HandshakeVerdictSource verdict_;
    PeerVersionGateHooks hooks_;
    uint64_t startMs_;
    mutable std::mutex mutex_;
    std::optional<PeerVersionInfo> received_;
    bool floorEvaluated_ = false;
    // A device that repeats bad or changing versions would otherwise write log lines as fast as
    // it sends; guarded by mutex_.
    bool malformedLogged_ = false;
    int changesLogged_ = 0;
};

} // namespace quillspring
