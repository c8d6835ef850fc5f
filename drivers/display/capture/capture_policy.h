// The capture loop's decisions that need no Windows call: when a still screen is repeated and a
// software-encoder frame is held back, which codec and parameters a new encoder gets, when a late
// HEVC capability rebuilds the encoder, and the loop's log texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/stream_messages.h"
#include "drivers/display/encoders/encoder_types.h"

namespace quillspring {

// In performance-counter units: a still screen is re-encoded every 100 ms; a held-back frame of
// the software encoder goes out about 16.33 ms (1/61.2 s) after the previous encode. Both 0 when
// the frequency is unknown.
struct CaptureIntervals {
    int64_t repeat = 0;
    int64_t hold = 0;
};
CaptureIntervals CaptureIntervalsFor(int64_t frequency);

// After a wait for a new frame timed out, with an encoder and a held texture at hand.
enum class IdleAction : uint8_t {
    Wait,      // nothing due yet
    Repeat,    // re-encode the held texture: the screen stands still
    FlushHeld, // encode the held-back frame
};
IdleAction DecideOnIdle(const CaptureIntervals& intervals, int64_t now, int64_t lastEncode,
                        bool heldFramePending);

// Whether a new frame is held back instead of encoded: only the software encoder, and only while
// the previous encode is more recent than the hold interval.
bool HoldNewFrame(const CaptureIntervals& intervals, uint32_t backend, int64_t now,
                  int64_t lastEncode);

// The codec of the next encoder: HEVC when an upgrade forces it, else the bound stream's, else
// HEVC when the device announced it can decode it.
uint32_t StreamCodecFor(bool forceHevc, bool bound, uint32_t boundCodec, uint32_t clientFeatures);

// A bound H.264 stream whose device announced HEVC afterwards is rebuilt once as HEVC.
bool ShouldUpgradeToHevc(bool bound, bool alreadyUpgraded, uint32_t boundCodec,
                         uint32_t clientFeatures);

// The parameters of a new encoder for frames of width x height; a zero refresh part reads as
// 60/1; bitrateOverride is the administrator's valid BitrateBps, if any.
EncoderParams CaptureEncoderParams(uint32_t width, uint32_t height, uint32_t fpsNum,
                                   uint32_t fpsDen, std::optional<uint32_t> bitrateOverride,
                                   uint32_t codec);

// The viewport an encoder of this backend applies for a requested one: NVENC always encodes the
// whole monitor.
Viewport AppliedViewport(uint32_t backend, const Viewport& requested);

std::string ViewportLogLine(const Viewport& requested, const Viewport& applied);

struct CaptureCounters {
    uint32_t presents = 0;
    uint32_t pending = 0;
    uint32_t encodes = 0;
    uint32_t encodesOk = 0;
    uint32_t repeats = 0;
};
std::string CaptureDiagLine(const CaptureCounters& counters, uint32_t sinkFrames,
                            uint64_t sinkBytes);

} // namespace quillspring
