/*
 * Shapes host audio for the stream. It frames encoded audio behind a fixed 16-byte header, snaps
 * bit rates to AAC byte rates, and converts mix-format packets to interleaved 16-bit stereo, using
 * a per-sample rule chosen once per call.
 */
#include "host/audio/audio_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/byte_io.h"
#include "common/stream_framing.h"

namespace quillspring {

std::vector<uint8_t> MakeAudioFrameMessage(uint64_t timestamp, uint8_t codecKind,
                                           uint32_t sampleRate, std::span<const uint8_t> data,
                                           bool flag) {
    // The payload is an 8-byte little-endian timestamp, a zero byte, the flag as 0 or 1, the codec
    // kind, a zero byte and the 4-byte little-endian rate, followed by the data.
    std::vector<uint8_t> payload;
    ByteWriter w(payload);
    w.WriteU64Le(timestamp);
    w.WriteU8(0);
    w.WriteU8(flag ? 1 : 0);
    w.WriteU8(codecKind);
    w.WriteU8(0);
    w.WriteU32Le(sampleRate);
    w.WriteBytes(data);
    return MakeFrame(StreamMessageType::AudioFrame, payload);
}

int16_t FloatToS16(float x) {
    if (std::isnan(x)) return 0;
    if (x > 1.0f) return 32767;
    // Clamped symmetrically, so -32768 never comes out. Truncation rounds toward zero, so 0.5
    // gives 16383.
    if (x < -1.0f) return -32767;
    return static_cast<int16_t>(std::trunc(x * 32767.0f));
}

uint32_t SnapAacBytesPerSecond(uint32_t bitRate) {
    const int64_t target = bitRate / 8;
    uint32_t best = 12000;
    for (const uint32_t candidate : {12000u, 16000u, 20000u, 24000u}) {
        // The difference is taken in 64 bits, so it can be negative. A tie keeps the lower
        // candidate: 176000 bits per second gives a target of 22000, which snaps to 20000.
        if (std::llabs(candidate - target) < std::llabs(best - target)) best = candidate;
    }
    return best;
}

bool IsFloatMix(uint16_t formatTag, uint16_t extensionSize, uint32_t subFormatFirstField) {
    // A tag of 0xFFFE counts only if its extension is at least 22 bytes and its subformat's first
    // field is 3.
    return formatTag == 3 ||
           (formatTag == 0xFFFE && extensionSize >= 22 && subFormatFirstField == 3);
}

namespace {

enum class SampleRule { Float32, Int16, Int32, Zero };

SampleRule RuleFor(const MixFormat& mix) {
    if (mix.isFloat && mix.bits == 32) return SampleRule::Float32;
    if (!mix.isFloat && mix.bits == 16) return SampleRule::Int16;
    if (!mix.isFloat && mix.bits == 32) return SampleRule::Int32;
    return SampleRule::Zero;
}

int16_t Sample(const uint8_t* p, SampleRule rule) {
    switch (rule) {
    case SampleRule::Float32: {
        float f;
        std::memcpy(&f, p, sizeof f);
        return FloatToS16(f);
    }
    case SampleRule::Int16:
        return static_cast<int16_t>(LoadU16Le(p));
    case SampleRule::Int32:
        return static_cast<int16_t>(static_cast<int32_t>(LoadU32Le(p)) >> 16);
    case SampleRule::Zero:
        break;
    }
    return 0;
}

} // namespace

void ConvertToS16Stereo(std::span<const uint8_t> packet, uint32_t frames, const MixFormat& mix,
                        bool silent, std::vector<int16_t>& out) {
    // The output is sized and zeroed first, so silence, an unsupported format or an unreadable
    // packet still yields frames x 2 zero samples.
    out.assign(static_cast<size_t>(frames) * 2, 0);
    const SampleRule rule = RuleFor(mix);
    if (silent || rule == SampleRule::Zero) return;
    const uint16_t channels = mix.channels == 0 ? 2 : mix.channels;
    const size_t sampleBytes = mix.bits / 8;
    const size_t needed = sampleBytes * (channels >= 2 ? 2 : 1);
    const size_t stride = mix.blockAlign;
    // The frame stride comes from the format's block alignment; one that cannot hold the samples
    // the rule reads, or a packet shorter than its frames, is not read at all.
    if (stride < needed || packet.size() / stride < frames) return;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint8_t* frame = packet.data() + static_cast<size_t>(i) * stride;
        const int16_t left = Sample(frame, rule);
        out[2 * i] = left;
        // Mono is copied to both sides; any channels past the second are skipped.
        out[2 * i + 1] = channels >= 2 ? Sample(frame + sampleBytes, rule) : left;
    }
}

} // namespace quillspring
