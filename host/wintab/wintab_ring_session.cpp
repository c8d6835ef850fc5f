/*
 * Adapts the free functions ArmWintabShare, PublishWintabRing, FlushWintabShare and EndWintabShare
 * to one session object that owns its own pen tracker and ring share, and reads the injected clock
 * on every call. WintabRingRoute hands out a factory that builds such sessions on one ring.
 */
#include "host/wintab/wintab_ring_session.h"

#include "host/base/log.h"

namespace quillspring {

WintabRingSession::WintabRingSession(WintabRing& ring, std::function<uint64_t()> now_us,
                                     const char* label)
    : ring_(ring), now_us_(std::move(now_us)), label_(label ? label : "?") {}

WintabRingSession::~WintabRingSession() {
    // A session torn down without its Detach must not leave the ring active for readers.
    Detach();
}

void WintabRingSession::Arm(const InputCaps& caps) {
    (void)ArmWintabShare(ring_, tracker_, share_, caps, now_us_());
}

void WintabRingSession::Publish(const InputBatch& batch, const InputCaps& caps, bool wintab_on) {
    PublishWintabRing(ring_, tracker_, share_, batch, caps, wintab_on, now_us_(), label_.c_str());
}

void WintabRingSession::FlushOut() {
    FlushWintabShare(ring_, tracker_, now_us_());
}

void WintabRingSession::Detach() {
    // Read before EndWintabShare, which clears the flag; the count line then covers only sessions
    // that attached, and the destructor's second Detach does not log again.
    const bool attached = share_.attached;
    EndWintabShare(ring_, tracker_, share_, now_us_());
    if (attached) {
        HostLog("[bridge] stylus[%s]: wintab ring: %llu states published this session\n",
                label_.c_str(), static_cast<unsigned long long>(share_.statesPublished));
    }
}

std::function<std::unique_ptr<IWintabRingSession>(const char* label)>
WintabRingRoute(WintabRing& ring, std::function<uint64_t()> now_us) {
    return [&ring, now_us = std::move(now_us)](const char* label) {
        return std::make_unique<WintabRingSession>(ring, now_us, label);
    };
}

} // namespace quillspring
