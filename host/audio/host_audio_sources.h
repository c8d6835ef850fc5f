// The capture and the encoder behind the host's one audio hub. The product's are Windows'
// loopback capture and Media Foundation's AAC encoder (host_audio_sources_win.cpp). The test
// build of the host links another definition in their place
// (testing/scripted_audio_sources_win.cpp); the product's program never contains it.
#pragma once

#include <memory>

#include "host/audio/audio_hub.h"

namespace quillspring {

struct HostAudioSources {
    std::unique_ptr<IAudioCapture> capture;
    AacEncoderFactory make_encoder;
};

// Called once, when the process's hub is made.
HostAudioSources MakeHostAudioSources();

// The product's: the loopback capture and the AAC encoder found through Media Foundation.
HostAudioSources SystemAudioSources();

} // namespace quillspring
