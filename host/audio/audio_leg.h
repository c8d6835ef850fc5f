// A session's share of the PC's sound: the device asks for it with bit 1 of its ClientCaps, the
// `audio` setting allows it, and while both hold the session is subscribed to the audio hub, whose
// capture thread hands it ready-framed AudioFrame messages for the session's outbound queue.
//
// Every tier has one per session; empty hooks (no hub) subscribe nothing. OnClientCaps runs on the
// session's reader thread, Disarm on the relay's thread once the reader has been joined.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/stream_messages.h"
#include "host/audio/audio_hub_hooks.h"

namespace quillspring {

class SessionAudioLeg {
public:
    // `capsLabel` starts the tier's log lines after "[audio] ": "client caps" on the cable,
    // "wifi client caps" on the socket tiers.
    SessionAudioLeg(AudioHubHooks hub, std::function<void(std::vector<uint8_t>)> deliver,
                    const char* capsLabel = "client caps")
        : hub_(std::move(hub)), deliver_(std::move(deliver)), capsLabel_(capsLabel) {}
    ~SessionAudioLeg() { Disarm(); }
    SessionAudioLeg(const SessionAudioLeg&) = delete;
    SessionAudioLeg& operator=(const SessionAudioLeg&) = delete;

    void OnClientCaps(uint32_t feature_mask);
    // Unsubscribes when subscribed.
    void Disarm();

private:
    const AudioHubHooks hub_;
    const std::function<void(std::vector<uint8_t>)> deliver_;
    const char* const capsLabel_;
    uint64_t subscription_ = 0;
};

} // namespace quillspring
