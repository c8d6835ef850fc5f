// What the update checker found, held for the rest of the process: the verdict that device apps
// are told and the newest available update. The verdict carries a generation that grows with
// each change, so that running sessions announce every change, not only the first.
//
// The checker thread writes; the tray and session threads read copies. The mutex is a leaf: no
// call leaves the object while it is held.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "host/stream/peer_version.h"
#include "host/update/update_manifest.h"

namespace quillspring {

class UpdateState {
public:
    // Stores the verdict when it differs from the held one, then bumps the generation; true when
    // it was stored.
    bool StoreVerdict(const HandshakeVerdict& verdict);
    HandshakeVerdict Verdict() const;
    uint64_t Generation() const;
    bool VerdictReady() const { return Generation() > 0; }

    void SetAvailableUpdate(const UpdateManifestEntry& entry);
    // Never cleared once set: a withdrawn version stays on offer until the host restarts.
    std::optional<UpdateManifestEntry> AvailableUpdate() const;

    // Reads this object; it must outlive every session that holds the source.
    HandshakeVerdictSource VerdictSource() const;

private:
    mutable std::mutex mutex_;
    HandshakeVerdict verdict_;
    uint64_t generation_ = 0;
    std::optional<UpdateManifestEntry> available_;
};

// The process's one state. Never destroyed, so the checker thread, which is not joined at exit,
// cannot outlive it.
UpdateState& ProcessUpdateState();

} // namespace quillspring
