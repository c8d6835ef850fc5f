// The records that pass between the capture loop, the encoders and the client connection: the
// parameters of one encoded stream and one encoded access unit.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quillspring {

inline constexpr uint32_t kCodecH264 = 0;
inline constexpr uint32_t kCodecHevc = 1;

struct EncoderParams {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t fpsNum = 60;
    uint32_t fpsDen = 1;
    uint32_t bitrateBps = 20000000;
    uint32_t codec = kCodecH264;
    uint8_t encoderKind = 0; // the Hello encoderKind code; filled in by the capture loop
};

// One access unit exactly as the encoder produced it (Annex-B H.264 or HEVC).
struct EncodedFrame {
    std::vector<uint8_t> data;
    int64_t timestamp = 0; // the performance-counter value of the capture
    bool keyframe = false;
};

using EncoderSink = std::function<void(const EncodedFrame&)>;

} // namespace quillspring
