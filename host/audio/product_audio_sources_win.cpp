// The product's program takes the system's audio, always.
#include "host/audio/host_audio_sources.h"

namespace quillspring {

HostAudioSources MakeHostAudioSources() {
    return SystemAudioSources();
}

} // namespace quillspring
