// The AAC encoder of the audio hub: Media Foundation's AAC encoder transform (synchronous), fed
// 16-bit PCM on the capture thread, handing each raw access unit (no ADTS) to its output with the
// timestamp of the packet whose encoding released it. Used on one thread only.
#pragma once

#include <memory>

#include "host/audio/audio_hub.h"

namespace quillspring {

// A started encoder, or null when a step failed (logged unless config.quiet).
std::unique_ptr<IAacEncoder> MakeAacEncoder(const AacEncoderConfig& config, AacOutput output);

} // namespace quillspring
