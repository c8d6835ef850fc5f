// A stylus session's route into the Wintab ring: one pen tracker and one share of the process's
// ring per session. The session calls it under its input mutex, which is taken before the ring's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/input/stylus_hooks.h"
#include "host/wintab/wintab_ring.h"

namespace quillspring {

class WintabRingSession final : public IWintabRingSession {
public:
    // The ring outlives every session (the process's ring is never destroyed); now_us is the
    // clock of the states' times.
    WintabRingSession(WintabRing& ring, std::function<uint64_t()> now_us, const char* label);
    ~WintabRingSession() override;

    void Arm(const InputCaps& caps) override;
    void Publish(const InputBatch& batch, const InputCaps& caps, bool wintab_on) override;
    void FlushOut() override;
    void Detach() override;

    const WintabSessionShare& Share() const { return share_; }

private:
    WintabRing& ring_;
    const std::function<uint64_t()> now_us_;
    const std::string label_;
    WintabPenTracker tracker_;
    WintabSessionShare share_;
};

// The route hook for sessions on the given ring.
std::function<std::unique_ptr<IWintabRingSession>(const char* label)>
WintabRingRoute(WintabRing& ring, std::function<uint64_t()> now_us = NowMicroseconds);

} // namespace quillspring
