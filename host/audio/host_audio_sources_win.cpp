/*
 * Pairs a fresh loopback capture with MakeAacEncoder as the product's audio sources.
 */
#include "host/audio/aac_encoder_win.h"
#include "host/audio/host_audio_sources.h"
#include "host/audio/loopback_capture_win.h"

namespace quillspring {

HostAudioSources SystemAudioSources() {
    return {std::make_unique<LoopbackCapture>(), MakeAacEncoder};
}

} // namespace quillspring
