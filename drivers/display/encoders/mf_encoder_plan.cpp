/*
 * Windows-free arithmetic and tables for the Media Foundation encoders: frame timing in 100-ns
 * units, NV12 sizing and the packing of a pitched mapping into a tight buffer, the ordered
 * ICodecAPI setting lists, vendor-string matching with a small table of known hardware classes,
 * and the hardware transform's rebuild rules. ApplyQsvCodecApiPlan reaches a transform only
 * through the set callback it is given, which lets tests record the exact sequence and fake
 * refusals.
 */
#include "drivers/display/encoders/mf_encoder_plan.h"

#include <algorithm>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {

int64_t FrameDuration100ns(uint32_t fpsNum, uint32_t fpsDen) {
    const int64_t num = fpsNum != 0 ? fpsNum : 60;
    const int64_t den = fpsDen != 0 ? fpsDen : 1;
    // Integer division truncates: 60000/1001 gives 10000000 × 1001 / 60000 = 166833, and 60/1
    // gives 166666, one below the default constant, which appears only when the quotient is 0
    // (fpsNum 0xFFFFFFFF).
    const int64_t duration = 10000000 * den / num;
    return duration >= 1 ? duration : kDefaultFrameDuration100ns;
}

uint32_t WholeFramesPerSecond(uint32_t fpsNum, uint32_t fpsDen) {
    if (fpsNum == 0 || fpsDen == 0) return 60;
    // Truncating quotient: 60000/1001 gives 59, 120/2 gives 60, and 1/2 gives 0, which then falls
    // back to 60.
    const uint32_t fps = fpsNum / fpsDen;
    return fps != 0 ? fps : 60;
}

uint32_t Nv12FrameSize(uint32_t width, uint32_t height) {
    // Widened to 64 bits before multiplying, then cut back to 32 bits; 1920 × 1080 gives 3110400
    // bytes.
    return static_cast<uint32_t>(uint64_t{width} * height * 3 / 2);
}

bool PackNv12(std::span<const uint8_t> mapped, uint32_t rowPitch, uint32_t width, uint32_t height,
              std::span<uint8_t> out) {
    // Odd heights truncate, so a 4 × 3 picture copies three Y rows and one UV row.
    const uint32_t chromaRows = height / 2;
    // The pitch and output size are checked before the empty-picture shortcut, so a zero-size
    // picture can still be refused here.
    if (rowPitch < width || out.size() < Nv12FrameSize(width, height)) return false;
    if (height == 0 || width == 0) return true;
    // Index of the last UV row counted in pitches from the mapping start; only width bytes of that
    // row are read. For 4 × 4 with pitch 8 this is row 5, needing 5 × 8 + 4 = 44 bytes. With
    // height 1 there is no UV row, and the last Y row is row 0.
    const uint64_t lastRow = chromaRows > 0 ? uint64_t{height} + chromaRows - 1 : height - 1;
    if (mapped.size() < lastRow * rowPitch + width) return false;
    uint8_t* dst = out.data();
    // Each row copies width bytes and skips the pitch padding; dst advances by width so the output
    // has no gaps.
    for (uint32_t row = 0; row < height; ++row, dst += width) {
        std::copy_n(mapped.data() + size_t{row} * rowPitch, width, dst);
    }
    // The UV plane starts height × rowPitch bytes into the mapping, and each of its rows holds
    // width bytes of interleaved chroma.
    const uint8_t* chroma = mapped.data() + size_t{height} * rowPitch;
    for (uint32_t row = 0; row < chromaRows; ++row, dst += width) {
        std::copy_n(chroma + size_t{row} * rowPitch, width, dst);
    }
    return true;
}

std::vector<CodecValue> SoftwareCodecApiPlan(const EncoderParams& params) {
    // The order is fixed; the mean bit rate is passed through unchanged and 0xFFFFFFFF as GopSize
    // means no periodic key frames.
    return {
        {CodecSetting::RateControlMode, false, kRateControlCbr},
        {CodecSetting::MeanBitRate, false, params.bitrateBps},
        {CodecSetting::LowLatencyMode, true, 1},
        {CodecSetting::BPictureCount, false, 0},
        {CodecSetting::GopSize, false, 0xFFFFFFFFu},
    };
}

void ApplyQsvCodecApiPlan(const EncoderParams& params,
                          const std::function<HResult(const CodecValue&)>& set) {
    // Each setting is logged by name with its result in hex; apply reports success as a
    // non-negative HRESULT.
    const auto apply = [&](const char* name, const CodecValue& value) {
        const HResult hr = set(value);
        DriverLog("[quillspring] QSV CodecAPI %s -> 0x%08lX%s\n", name,
                  static_cast<unsigned long>(static_cast<uint32_t>(hr)), hr >= 0 ? " OK" : " FAIL");
        return hr >= 0;
    };
    // Only this result steers the plan: CBR is tried only when peak-constrained VBR is refused,
    // and every other result is logged and ignored.
    const bool peakConstrained =
        apply("RateControlMode=PeakConstrainedVBR",
              {CodecSetting::RateControlMode, false, kRateControlPeakConstrainedVbr});
    if (!peakConstrained) {
        apply("RateControlMode=CBR", {CodecSetting::RateControlMode, false, kRateControlCbr});
    }
    apply("MeanBitRate", {CodecSetting::MeanBitRate, false, params.bitrateBps});
    if (peakConstrained) {
        // The peak equals the mean, and the buffer holds one frame's bits: 20000000 bps at 30/1
        // gives 666666.
        apply("MaxBitRate", {CodecSetting::MaxBitRate, false, params.bitrateBps});
        const uint32_t oneFrame =
            params.bitrateBps / WholeFramesPerSecond(params.fpsNum, params.fpsDen);
        apply("BufferSize=1 frame", {CodecSetting::BufferSize, false, oneFrame});
    }
    apply("LowLatencyMode", {CodecSetting::LowLatencyMode, true, 1});
    apply("QualityVsSpeed=33", {CodecSetting::QualityVsSpeed, false, 33});
    apply("MaxNumRefFrame=1", {CodecSetting::MaxNumRefFrame, false, 1});
    apply("BPictureCount=0", {CodecSetting::BPictureCount, false, 0});
    apply("GOPSize=MAXDWORD", {CodecSetting::GopSize, false, 0xFFFFFFFFu});
}

std::wstring HardwareVendorString(uint32_t vendorId) {
    static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text = L"VEN_";
    // Four uppercase hex digits of the low 16 bits, most significant first, so 0x10DE gives
    // "VEN_10DE"; higher bits are dropped.
    for (int shift = 12; shift >= 0; shift -= 4) text += kHex[(vendorId >> shift) & 0xF];
    return text;
}

bool SameVendorString(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    // Only ASCII letters are folded, and lengths must match first, so "VEN_10DE0" never equals
    // "VEN_10DE".
    const auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::optional<KnownEncoderClass> KnownHardwareEncoderClass(uint32_t vendorId, uint32_t codec) {
    // Any codec other than HEVC selects the H.264 class.
    const bool hevc = codec == kCodecHevc;
    if (vendorId == 0x1002) {
        return hevc ? KnownEncoderClass{"AMDh265Encoder",
                                        {0x5FD65104,
                                         0xA924,
                                         0x4835,
                                         {0xAB, 0x71, 0x09, 0xA2, 0x23, 0xE3, 0xE3, 0x7B}}}
                    : KnownEncoderClass{"AMDh264Encoder",
                                        {0xADC9BC80,
                                         0x0F41,
                                         0x46C6,
                                         {0xAB, 0x75, 0xD6, 0x93, 0xD7, 0x93, 0x59, 0x7D}}};
    }
    if (vendorId == 0x8086) {
        return hevc ? KnownEncoderClass{"Intel Hardware H265 Encoder",
                                        {0xBC10864D,
                                         0x2B34,
                                         0x408F,
                                         {0x91, 0x2A, 0x10, 0x2B, 0x1B, 0x86, 0x7B, 0x6C}}}
                    : KnownEncoderClass{"Intel Quick Sync H.264 Encoder",
                                        {0x4BE8D3C0,
                                         0x0515,
                                         0x4A37,
                                         {0xAD, 0x55, 0xE4, 0xBA, 0xE1, 0x9A, 0xF4, 0x71}}};
    }
    // Only vendor ids 0x1002 and 0x8086 have entries.
    return std::nullopt;
}

bool QsvRebuildAfterRejects(uint32_t rejectedInARow) {
    // Two rejects in a row keep the transform, three or more rebuild it.
    return rejectedInARow > 2;
}

QsvKeyframeAction QsvKeyframeRequestAction(uint32_t codec, uint32_t framesSinceBuild) {
    // H.264 always forces a key frame on the next input; HEVC rebuilds only once framesSinceBuild
    // has reached the cap of 4, and otherwise drops the request.
    if (codec != kCodecHevc) return QsvKeyframeAction::ForceKeyFrame;
    return framesSinceBuild >= kQsvFramesSinceBuildCap ? QsvKeyframeAction::Rebuild
                                                       : QsvKeyframeAction::Ignore;
}

} // namespace quillspring
