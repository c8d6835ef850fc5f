/*
 * Arms and disarms a session's hub subscription at each ClientCaps. An id of 0 means none, so a
 * refused subscribe can be tried again at the next ClientCaps.
 */
#include "host/audio/audio_leg.h"

#include "host/base/log.h"

namespace quillspring {

void SessionAudioLeg::OnClientCaps(uint32_t feature_mask) {
    const bool wanted = (feature_mask & kClientCapsAudio) && hub_.enabled && hub_.enabled();
    if (wanted && subscription_ == 0 && hub_.subscribe) {
        subscription_ = hub_.subscribe(deliver_);
        if (subscription_ != 0) {
            HostLog("[audio] %s=0x%x (audio) — audio leg armed\n", capsLabel_, feature_mask);
        }
    } else if (!wanted && subscription_ != 0) {
        Disarm();
        HostLog("[audio] %s=0x%x (no audio) — audio leg disarmed\n", capsLabel_, feature_mask);
    }
}

void SessionAudioLeg::Disarm() {
    if (subscription_ == 0) return;
    if (hub_.unsubscribe) hub_.unsubscribe(subscription_);
    // Cleared even without an unsubscribe hook, so the destructor's Disarm then does nothing.
    subscription_ = 0;
}

} // namespace quillspring
