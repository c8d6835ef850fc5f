// The decisions of the two Media Foundation encoders that need no Windows call: rates and buffer
// sizes, the NV12 read-back layout, the codec settings each applies and in which order, the
// hardware transform's vendor match and known classes, and when the hardware transform is rebuilt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "common/hresult.h"
#include "drivers/display/encoders/encoder_types.h"

namespace quillspring {

inline constexpr int64_t kDefaultFrameDuration100ns = 166667;

// 1/fps in 100-ns units, rounded down (fpsNum 0 reads as 60, fpsDen 0 as 1); a result below 1
// gives the 60 fps default.
int64_t FrameDuration100ns(uint32_t fpsNum, uint32_t fpsDen);
// fpsNum / fpsDen in whole frames; 60 when either is 0 or the quotient is 0.
uint32_t WholeFramesPerSecond(uint32_t fpsNum, uint32_t fpsDen);
// The NV12 size of a width x height picture: a full Y plane and a half-height UV plane.
uint32_t Nv12FrameSize(uint32_t width, uint32_t height);

// Packs a mapped NV12 surface (Y rows, then the interleaved UV plane starting height x rowPitch
// bytes into the mapping) into out without row gaps. False when mapped or out is too small.
bool PackNv12(std::span<const uint8_t> mapped, uint32_t rowPitch, uint32_t width, uint32_t height,
              std::span<uint8_t> out);

// ---- Codec settings (ICodecAPI)

enum class CodecSetting : uint8_t {
    RateControlMode,
    MeanBitRate,
    MaxBitRate,
    BufferSize,
    LowLatencyMode,
    QualityVsSpeed,
    MaxNumRefFrame,
    BPictureCount,
    GopSize,
    ForceKeyFrame,
};

inline constexpr uint32_t kRateControlCbr = 0;
inline constexpr uint32_t kRateControlPeakConstrainedVbr = 1;

struct CodecValue {
    CodecSetting setting = CodecSetting::RateControlMode;
    bool isBool = false; // VT_BOOL (VARIANT_TRUE when value is non-zero), else VT_UI4
    uint32_t value = 0;
};

// The software transform's settings, each set once with its result ignored: constant bit rate,
// low latency, no B frames and no periodic key frames.
std::vector<CodecValue> SoftwareCodecApiPlan(const EncoderParams& params);

// Applies the hardware transform's settings through set, logging each result: peak-constrained
// VBR with a one-frame buffer, or CBR when the transform refuses it; then low latency, speed, one
// reference frame, no B frames, no periodic key frames.
void ApplyQsvCodecApiPlan(const EncoderParams& params,
                          const std::function<HResult(const CodecValue&)>& set);

// ---- Hardware transform lookup

// "VEN_10DE" for NVIDIA: the form of a transform's hardware vendor attribute.
std::wstring HardwareVendorString(uint32_t vendorId);
// Case-insensitive comparison of two vendor strings.
bool SameVendorString(std::wstring_view a, std::wstring_view b);

struct KnownEncoderClass {
    const char* name = nullptr;
    Guid clsid;
};
// The hardware encoder classes created directly when enumeration finds none.
std::optional<KnownEncoderClass> KnownHardwareEncoderClass(uint32_t vendorId, uint32_t codec);

// ---- Hardware transform rebuilds

// Three inputs rejected in a row rebuild the transform before the next frame.
bool QsvRebuildAfterRejects(uint32_t rejectedInARow);

enum class QsvKeyframeAction : uint8_t {
    ForceKeyFrame, // H.264: the next input asks for a key frame
    Rebuild,       // HEVC: a fresh transform starts with one
    Ignore,        // HEVC within three frames of a build: one is on its way already
};
inline constexpr uint32_t kQsvFramesSinceBuildCap = 4;
QsvKeyframeAction QsvKeyframeRequestAction(uint32_t codec, uint32_t framesSinceBuild);

} // namespace quillspring
