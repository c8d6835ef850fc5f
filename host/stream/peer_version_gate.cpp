/*
 * Tracks the PeerVersion a device sends in one session and checks its level once against the floor
 * taken from the update checker's verdict. OnPeerVersion decodes each message, keeps the latest
 * one and logs changes up to a cap. CheckFloor waits kFloorCheckDelayMs from construction unless
 * forced, then decides; when no version has arrived, it ends the session through the hooks. State
 * is shared under mutex_, and logging and hooks run after the lock is released.
 */
#include "host/stream/peer_version_gate.h"

#include <utility>

#include "host/base/log.h"

namespace quillspring {

FloorVerdict DecideFloor(uint16_t level, bool versionReceived, uint16_t floor) {
    // A floor of 0 passes every level. Otherwise, a lower level gives BelowFloor if a version was
    // received and NoVersion if none was.
    if (level >= floor) return FloorVerdict::Pass;
    return versionReceived ? FloorVerdict::BelowFloor : FloorVerdict::NoVersion;
}

PeerVersionGate::PeerVersionGate(const char* label, MillisecondClock clock,
                                 HandshakeVerdictSource verdict, PeerVersionGateHooks hooks)
    : label_(label ? label : "?"), clock_(ClockOrSteady(std::move(clock))),
      verdict_(std::move(verdict)), hooks_(std::move(hooks)), startMs_(clock_()) {}

void PeerVersionGate::OnPeerVersion(std::span<const uint8_t> payload) {
    const std::optional<PeerVersionInfo> info = DecodePeerVersion(payload);
    if (!info) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the first malformed payload of a gate is logged; later ones are dropped
            // silently.
            first = !std::exchange(malformedLogged_, true);
        }
        if (first) {
            HostLog("[version] %s: malformed peer version (%llu B) - ignored\n", label_,
                    static_cast<unsigned long long>(payload.size()));
        }
        return;
    }
    const std::string description = DescribePeerVersion(*info);
    bool changed = false;
    int logged = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Changes are judged by the first-block description, so a peer that changes only its
        // second block is stored but not reported.
        changed = !received_ || DescribePeerVersion(*received_) != description;
        received_ = *info;
        // The counter stops one past kLoggedVersionChanges. Changes up to the cap log the version,
        // the next one logs the "keeps changing" line once, and later ones log nothing.
        if (changed && changesLogged_ <= kLoggedVersionChanges) logged = ++changesLogged_;
    }
    if (!changed) return;
    if (logged > 0 && logged <= kLoggedVersionChanges) {
        HostLog("[version] %s: peer version: %s\n", label_, description.c_str());
    } else if (logged > kLoggedVersionChanges) {
        HostLog("[version] %s: the peer keeps changing its version - further changes are not "
                "logged\n",
                label_);
    }
    // The hook is told of every change, whether or not it was logged.
    if (hooks_.on_version) hooks_.on_version(description);
}

std::optional<PeerVersionInfo> PeerVersionGate::Received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void PeerVersionGate::CheckFloor(bool force) {
    uint16_t level = 0;
    uint16_t floor = 0;
    FloorVerdict verdict = FloorVerdict::Pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The floor is evaluated once per gate, and any later call, forced or not, returns at
        // once.
        if (floorEvaluated_) return;
        // Before the delay has passed only force evaluates, which gives the device that long to
        // send its version.
        if (!force && clock_() - startMs_ < kFloorCheckDelayMs) return;
        floorEvaluated_ = true;
        // The floor is read at evaluation time, so a verdict that arrived after construction still
        // counts.
        floor = ClampLevel(verdict_.Current().minClient);
        level = received_ ? received_->level : 0;
        verdict = DecideFloor(level, received_.has_value(), floor);
    }
    switch (verdict) {
    case FloorVerdict::Pass:
        break;
    case FloorVerdict::BelowFloor:
        HostLog("[version] %s: client level %u is below this host's floor %u - it stops on its "
                "own\n",
                label_, level, floor);
        break;
    case FloorVerdict::NoVersion:
        HostLog("[version] %s: client sent no peer version (level 0), below this host's floor %u "
                "- ending the session, the app must be updated\n",
                label_, floor);
        // The notice goes out before the session is ended.
        if (hooks_.client_too_old_notice) hooks_.client_too_old_notice();
        if (hooks_.on_end) hooks_.on_end();
        break;
    }
}

} // namespace quillspring
