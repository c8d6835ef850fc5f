/*
 * Keeps the checker's verdict, its generation count and the available update behind one mutex.
 * Each accessor locks it and returns a copy. VerdictSource hands sessions closures over Verdict
 * and Generation.
 */
#include "host/update/update_state.h"

namespace quillspring {

bool UpdateState::StoreVerdict(const HandshakeVerdict& verdict) {
    std::lock_guard lock(mutex_);
    // An unchanged verdict leaves the generation as it is, so a repeated manifest makes no session
    // announce again.
    if (verdict == verdict_) return false;
    verdict_ = verdict;
    ++generation_;
    return true;
}

HandshakeVerdict UpdateState::Verdict() const {
    std::lock_guard lock(mutex_);
    return verdict_;
}

uint64_t UpdateState::Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

void UpdateState::SetAvailableUpdate(const UpdateManifestEntry& entry) {
    std::lock_guard lock(mutex_);
    available_ = entry;
}

std::optional<UpdateManifestEntry> UpdateState::AvailableUpdate() const {
    std::lock_guard lock(mutex_);
    return available_;
}

HandshakeVerdictSource UpdateState::VerdictSource() const {
    return {[this] { return Verdict(); }, [this] { return Generation(); }};
}

UpdateState& ProcessUpdateState() {
    static UpdateState* const state = new UpdateState();
    return *state;
}

} // namespace quillspring
