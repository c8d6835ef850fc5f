// The PC's sound on the wire, and the sample conversion in front of the encoder: the AudioFrame
// message, captured mix-format samples into interleaved 16-bit stereo, and the AAC bit rates the
// encoder accepts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quillspring {

inline constexpr uint8_t kAudioCodecAac = 2;

// The framed AudioFrame (type 2): u64 timestamp (performance-counter ticks), 0, flag, codec kind,
// 0, u32 sample rate, then one raw access unit (none when `data` is empty).
std::vector<uint8_t> MakeAudioFrameMessage(uint64_t timestamp, uint8_t codecKind,
                                           uint32_t sampleRate, std::span<const uint8_t> data,
                                           bool flag);

// Above 1.0 gives 32767, below -1.0 gives -32767, NaN gives silence, else trunc(x * 32767).
int16_t FloatToS16(float x);

// The nearest of the encoder's 12000, 16000, 20000 and 24000 bytes a second; a tie goes to the
// smaller.
uint32_t SnapAacBytesPerSecond(uint32_t bitRate);

struct MixFormat {
    uint32_t rate = 0;
    uint16_t channels = 0; // 0 is taken as 2
    uint16_t bits = 0;
    uint16_t blockAlign = 0; // bytes from one frame to the next
    bool isFloat = false;
};

// IEEE float (tag 3), or the extensible tag (0xFFFE) with an extension of at least 22 bytes whose
// sub-format starts with 3.
bool IsFloatMix(uint16_t formatTag, uint16_t extensionSize, uint32_t subFormatFirstField);

// `frames` frames of `packet` into interleaved stereo (left: the first channel; right: the second,
// or the first again for mono). A silent packet, a format without a rule (24-bit) and a packet
// whose frames do not fit its bytes give zeros.
void ConvertToS16Stereo(std::span<const uint8_t> packet, uint32_t frames, const MixFormat& mix,
                        bool silent, std::vector<int16_t>& out);

} // namespace quillspring
