// How the NVENC encoder fills the interface's records: the low-latency configuration derived from
// the preset, the session's initialisation parameters and each picture's parameters. Portable, so
// the values are tested natively; the encoder itself makes the calls.
#pragma once

#include <cstdint>

#include "drivers/display/encoders/encoder_types.h"
#include "platform/nvenc/nvenc_api.h"

namespace quillspring {

NvGuid NvencCodecGuid(uint32_t codec);

// The preset's configuration turned into the stream's: infinite GOP without B frames, CBR with a
// one-frame VBV buffer, single pass, rolling intra refresh, parameter sets with every IDR.
void ApplyNvencStreamConfig(NV_ENC_CONFIG& config, const EncoderParams& params);

NV_ENC_INITIALIZE_PARAMS MakeNvencInitializeParams(const EncoderParams& params,
                                                   NV_ENC_CONFIG* config);

// A forced key frame is an IDR carrying the parameter sets.
NV_ENC_PIC_PARAMS MakeNvencPictureParams(const EncoderParams& params, bool keyframe,
                                         uint64_t frameCounter, void* mappedInput, void* bitstream);

bool NvencOutputIsKeyframe(bool keyframeForced, uint32_t pictureType);

// The four lines that describe a freshly initialised session.
void LogNvencSession(const EncoderParams& params, const NV_ENC_INITIALIZE_PARAMS& init);

} // namespace quillspring
