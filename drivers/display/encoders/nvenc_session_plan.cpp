/*
 * Fills the NVENC interface's records from the encoder parameters, as pure functions with no calls
 * into the library. The caller takes the preset's NV_ENC_CONFIG, runs ApplyNvencStreamConfig over
 * it, passes its address to MakeNvencInitializeParams and keeps that config alive while the init
 * record points at it. Per frame it builds a picture record with MakeNvencPictureParams and
 * classifies the result with NvencOutputIsKeyframe. LogNvencSession reads the same init record and
 * the config it points to, so it must come after both are filled.
 */
#include "drivers/display/encoders/nvenc_session_plan.h"

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/mf_encoder_plan.h"

namespace quillspring {
namespace {

// Rolling intra refresh values written into both the H.264 and HEVC configs; the tests expect
// exactly 256 and 16.
constexpr uint32_t kIntraRefreshPeriod = 256;
constexpr uint32_t kIntraRefreshCount = 16;

// A zero numerator means the rate was not set and becomes 60; only the numerator is checked here,
// so a rate of 1/2 keeps its own numerator.
uint32_t RateNumerator(const EncoderParams& params) {
    return params.fpsNum != 0 ? params.fpsNum : 60;
}
// A zero denominator becomes 1, which keeps the division by the rate well defined downstream; 0/0
// therefore yields 60/1.
uint32_t RateDenominator(const EncoderParams& params) {
    return params.fpsDen != 0 ? params.fpsDen : 1;
}

} // namespace

NvGuid NvencCodecGuid(uint32_t codec) {
    return codec == kCodecHevc ? NV_ENC_CODEC_HEVC_GUID : NV_ENC_CODEC_H264_GUID;
}

void ApplyNvencStreamConfig(NV_ENC_CONFIG& config, const EncoderParams& params) {
    config.version = NV_ENC_CONFIG_VER;
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    config.frameIntervalP = 1;

    // The VBV buffer holds one frame's worth of bits: 20,000,000 bps at 30/1 gives 666,666
    // (truncated), and the tests show 0/0 and 1/2 both giving 333,333, a divisor of 60.
    const uint32_t oneFrame =
        params.bitrateBps / WholeFramesPerSecond(params.fpsNum, params.fpsDen);
    NV_ENC_RC_PARAMS& rc = config.rcParams;
    rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
    rc.averageBitRate = params.bitrateBps;
    rc.maxBitRate = params.bitrateBps;
    rc.vbvBufferSize = oneFrame;
    rc.vbvInitialDelay = oneFrame;
    rc.multiPass = NV_ENC_MULTI_PASS_DISABLED;

    // Only the codec block that matches params.codec is written; any other codec value takes the
    // H.264 branch, matching NvencCodecGuid.
    if (params.codec == kCodecHevc) {
        NV_ENC_CONFIG_HEVC& hevc = config.encodeCodecConfig.hevcConfig;
        hevc.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        hevc.intraRefreshPeriod = kIntraRefreshPeriod;
        hevc.intraRefreshCnt = kIntraRefreshCount;
        // The flags are OR-ed in, so bits the preset already set stay in place.
        hevc.flags |= NV_ENC_HEVC_ENABLE_INTRA_REFRESH | NV_ENC_HEVC_REPEAT_SPSPPS;
        // The chroma field is cleared before 1 is written, so a preset value of 3 there ends up as
        // 1 rather than as 3 OR 1.
        hevc.flags = (hevc.flags & ~NV_ENC_HEVC_CHROMA_FORMAT_MASK) |
                     (1u << NV_ENC_HEVC_CHROMA_FORMAT_SHIFT);
    } else {
        NV_ENC_CONFIG_H264& h264 = config.encodeCodecConfig.h264Config;
        h264.idrPeriod = NVENC_INFINITE_GOPLENGTH;
        h264.intraRefreshPeriod = kIntraRefreshPeriod;
        h264.intraRefreshCnt = kIntraRefreshCount;
        // OR-ed like the HEVC flags, so the preset's own bits survive; the test keeps bit 6 this
        // way.
        h264.flags |= NV_ENC_H264_ENABLE_INTRA_REFRESH | NV_ENC_H264_REPEAT_SPSPPS;
        h264.chromaFormatIDC = 1;
    }
}

NV_ENC_INITIALIZE_PARAMS MakeNvencInitializeParams(const EncoderParams& params,
                                                   NV_ENC_CONFIG* config) {
    // Value-initialised, so every field not assigned below, bufferFormat among them, is zero.
    NV_ENC_INITIALIZE_PARAMS init{};
    init.version = NV_ENC_INITIALIZE_PARAMS_VER;
    init.encodeGUID = NvencCodecGuid(params.codec);
    init.presetGUID = NV_ENC_PRESET_P3_GUID;
    // Display and maximum sizes equal the encode size, so the session cannot be resized beyond the
    // starting dimensions.
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = params.width;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = params.height;
    init.frameRateNum = RateNumerator(params);
    init.frameRateDen = RateDenominator(params);
    // Synchronous encode with encoder-side picture type decision, so no completion event is used
    // and the encoder picks frame types except where a picture forces an IDR.
    init.enableEncodeAsync = 0;
    init.enablePTD = 1;
    // The pointer is stored, not the config, so the caller's NV_ENC_CONFIG must outlive any use of
    // the returned record, including LogNvencSession.
    init.encodeConfig = config;
    init.tuningInfo = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    return init;
}

NV_ENC_PIC_PARAMS MakeNvencPictureParams(const EncoderParams& params, bool keyframe,
                                         uint64_t frameCounter, void* mappedInput,
                                         void* bitstream) {
    NV_ENC_PIC_PARAMS pic{};
    pic.version = NV_ENC_PIC_PARAMS_VER;
    pic.inputWidth = params.width;
    pic.inputHeight = params.height;
    pic.inputPitch = 0;
    // A forced key frame sets both bits together; the tests expect 6 for a key frame and 0
    // otherwise.
    pic.encodePicFlags = keyframe ? NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS : 0;
    pic.frameIdx = 0;
    // The timestamp field carries the caller's frame counter, not a presentation time; the Windows
    // test sees 0, 1, 2 for inputs stamped 1000, 2000, 3000.
    pic.inputTimeStamp = frameCounter;
    pic.inputDuration = 0;
    pic.inputBuffer = mappedInput;
    pic.outputBitstream = bitstream;
    pic.completionEvent = nullptr;
    pic.bufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
    pic.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    return pic;
}

bool NvencOutputIsKeyframe(bool keyframeForced, uint32_t pictureType) {
    return keyframeForced || pictureType == NV_ENC_PIC_TYPE_I || pictureType == NV_ENC_PIC_TYPE_IDR;
}

void LogNvencSession(const EncoderParams& params, const NV_ENC_INITIALIZE_PARAMS& init) {
    // Dereferences encodeConfig unchecked, so it needs an init record whose config pointer is set.
    const NV_ENC_CONFIG& config = *init.encodeConfig;
    const NV_ENC_RC_PARAMS& rc = config.rcParams;
    const bool hevc = params.codec == kCodecHevc;
    DriverLog("[quillspring] NVENC encoder up: %ux%u @ %u/%u fps, %u bps, codec=%s\n",
              init.encodeWidth, init.encodeHeight, init.frameRateNum, init.frameRateDen,
              params.bitrateBps, hevc ? "HEVC" : "H264");
    DriverLog(
        "[quillspring] NVENC preset: P3 + ULTRA_LOW_LATENCY tuning -> InitializeEncoder OK\n");
    DriverLog("[quillspring] NVENC rc: mode=CBR(%u) multiPass=DISABLED(%u) avg=%u max=%u vbvBuf=%u "
              "vbvInit=%u\n",
              rc.rateControlMode, rc.multiPass, rc.averageBitRate, rc.maxBitRate, rc.vbvBufferSize,
              rc.vbvInitialDelay);
    // Filled from whichever codec block was written; the flag tests turn each bit into 0 or 1 for
    // printing.
    uint32_t idrPeriod, intraRefresh, period, count, repeatHeaders;
    if (hevc) {
        const NV_ENC_CONFIG_HEVC& c = config.encodeCodecConfig.hevcConfig;
        idrPeriod = c.idrPeriod;
        intraRefresh = (c.flags & NV_ENC_HEVC_ENABLE_INTRA_REFRESH) != 0;
        period = c.intraRefreshPeriod;
        count = c.intraRefreshCnt;
        repeatHeaders = (c.flags & NV_ENC_HEVC_REPEAT_SPSPPS) != 0;
    } else {
        const NV_ENC_CONFIG_H264& c = config.encodeCodecConfig.h264Config;
        idrPeriod = c.idrPeriod;
        intraRefresh = (c.flags & NV_ENC_H264_ENABLE_INTRA_REFRESH) != 0;
        period = c.intraRefreshPeriod;
        count = c.intraRefreshCnt;
        repeatHeaders = (c.flags & NV_ENC_H264_REPEAT_SPSPPS) != 0;
    }
    DriverLog("[quillspring] NVENC gop: gopLength=0x%08X frameIntervalP=%u idrPeriod=0x%08X "
              "intraRefresh=%u period=%u cnt=%u repeatHdr=%u\n",
              config.gopLength, static_cast<unsigned>(config.frameIntervalP), idrPeriod,
              intraRefresh, period, count, repeatHeaders);
}

} // namespace quillspring
