/*
 * Pure capture-loop rules, worked out from counter readings, backend and codec ids and client
 * feature bits, with no Windows call. CaptureIntervalsFor turns the performance-counter frequency
 * into two tick intervals. DecideOnIdle and HoldNewFrame compare those intervals with the ticks
 * since the last encode. StreamCodecFor, ShouldUpgradeToHevc and CaptureEncoderParams choose what
 * a new encoder is built with. The remaining functions format log lines. Nothing is kept between
 * calls: the caller passes the clock, the last-encode time and the held-frame flag each time.
 */
#include "drivers/display/capture/capture_policy.h"

#include <cstdio>

#include "drivers/display/encoders/frame_encoder.h"
#include "drivers/display/encoders/viewport_crop.h"

namespace quillspring {

CaptureIntervals CaptureIntervalsFor(int64_t frequency) {
    if (frequency < 1) return {};
    // frequency / 10 ticks is 100 ms, and frequency * 98 / 6000 ticks is 1/61.2 s. At 10,000,000
    // ticks per second this gives 1000000 and 163333 (the fraction is dropped).
    return {frequency / 10, frequency * 98 / 6000};
}

IdleAction DecideOnIdle(const CaptureIntervals& intervals, int64_t now, int64_t lastEncode,
                        bool heldFramePending) {
    // Zero intervals mean the frequency was unknown, so nothing is ever repeated or flushed.
    if (intervals.repeat <= 0) return IdleAction::Wait;
    const int64_t elapsed = now - lastEncode;
    if (elapsed >= intervals.repeat || (heldFramePending && elapsed >= intervals.hold)) {
        // A pending held frame takes priority over a repeat, even when the repeat interval has
        // also passed. At elapsed 2000000 with a held frame, the result is FlushHeld and not
        // Repeat.
        return heldFramePending ? IdleAction::FlushHeld : IdleAction::Repeat;
    }
    return IdleAction::Wait;
}

bool HoldNewFrame(const CaptureIntervals& intervals, uint32_t backend, int64_t now,
                  int64_t lastEncode) {
    // Hardware backends never hold. A zero hold interval (unknown frequency) also never holds.
    return intervals.hold >= 1 && backend == kBackendMediaFoundationSoftware &&
           now - lastEncode < intervals.hold;
}

uint32_t StreamCodecFor(bool forceHevc, bool bound, uint32_t boundCodec, uint32_t clientFeatures) {
    if (forceHevc) return kCodecHevc;
    if (bound) return boundCodec;
    // The precedence is forced upgrade, then the bound stream's codec, then the client's HEVC bit.
    // A bound stream therefore keeps H.264 even if the client advertises HEVC.
    return (clientFeatures & kClientCapsHevc) != 0 ? kCodecHevc : kCodecH264;
}

bool ShouldUpgradeToHevc(bool bound, bool alreadyUpgraded, uint32_t boundCodec,
                         uint32_t clientFeatures) {
    return bound && !alreadyUpgraded && boundCodec == kCodecH264 &&
           (clientFeatures & kClientCapsHevc) != 0;
}

EncoderParams CaptureEncoderParams(uint32_t width, uint32_t height, uint32_t fpsNum,
                                   uint32_t fpsDen, std::optional<uint32_t> bitrateOverride,
                                   uint32_t codec) {
    EncoderParams params;
    params.width = width;
    params.height = height;
    // A zero numerator or denominator is replaced on its own; for example, 0/0 becomes 60/1.
    params.fpsNum = fpsNum != 0 ? fpsNum : 60;
    params.fpsDen = fpsDen != 0 ? fpsDen : 1;
    // Without an override, bitrateBps keeps the EncoderParams default.
    if (bitrateOverride) params.bitrateBps = *bitrateOverride;
    params.codec = codec;
    params.encoderKind = 0;
    return params;
}

Viewport AppliedViewport(uint32_t backend, const Viewport& requested) {
    // Every other backend applies the requested viewport unchanged.
    return backend == kBackendNvenc ? kFullViewport : requested;
}

std::string ViewportLogLine(const Viewport& requested, const Viewport& applied) {
    char line[160];
    std::snprintf(line, sizeof line, "[quillspring] viewport -> x=%u y=%u w=%u h=%u (Q16)%s\n",
                  requested.x, requested.y, requested.w, requested.h,
                  ShowsWholeFrame(applied) ? " [full]" : "");
    return line;
}

std::string CaptureDiagLine(const CaptureCounters& c, uint32_t sinkFrames, uint64_t sinkBytes) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "[quillspring][diag] presents/s=%u pending/s=%u other=%u | encodes/s=%u "
                  "encOk/s=%u sink/s=%u sinkKB/s=%llu repeats/s=%u\n",
                  c.presents, c.pending, 0u, c.encodes, c.encodesOk, sinkFrames,
                  static_cast<unsigned long long>(sinkBytes / 1024), c.repeats);
    return line;
}

} // namespace quillspring
