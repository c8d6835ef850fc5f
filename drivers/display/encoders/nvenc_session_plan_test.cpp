/*
 * Checks the NVENC record builders natively, without a GPU or the library. A preset-like config is
 * seeded with recognisable values so each test can tell which fields the stream settings overwrite
 * and which they must leave as the preset had them. Further tests cover the VBV size across frame
 * rates, the H.264 and HEVC flag bits, the init and picture records, the keyframe classification,
 * the four session log lines and the pinned struct version constants.
 */
#include "drivers/display/encoders/nvenc_session_plan.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

// GUIDs are compared byte for byte because the struct is compared as raw memory here, not through
// an equality operator.
bool SameGuid(const NvGuid& a, const NvGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A preset configuration with recognisable values in fields the stream settings leave alone.
std::unique_ptr<NV_ENC_CONFIG> PresetConfig() {
    // Zeroed in full first so that only the fields set below carry non-zero values.
    auto config = std::make_unique<NV_ENC_CONFIG>();
    std::memset(config.get(), 0, sizeof *config);
    // The version and multiPass values are there to be overwritten; mvPrecision, lookaheadDepth
    // and the H.264 level must come through unchanged.
    config->version = 0x1234;
    config->mvPrecision = 3;
    config->rcParams.lookaheadDepth = 7;
    config->rcParams.multiPass = 2;
    config->encodeCodecConfig.h264Config.level = 51;
    config->encodeCodecConfig.h264Config.flags = 1u << 6; // outputAUD from the preset
    return config;
}

TEST(NvencStreamConfig, OneFrameVbvAtTheStreamRate) {
    struct Case {
        uint32_t num, den, bitrate, vbv;
    };
    // Each vbv is bitrate over whole frames per second: 20,000,000/30 = 666,666, 20,000,000/60 =
    // 333,333 for an unset rate, and 1,000,000/60 = 16,666.
    const Case cases[] = {
        {30, 1, 20000000, 666666},
        {0, 0, 20000000, 333333},
        {60, 1, 1000000, 16666},
        {1, 2, 20000000, 333333}, // below one frame a second reads as 60
    };
    for (const Case& c : cases) {
        auto config = PresetConfig();
        EncoderParams params;
        params.fpsNum = c.num;
        params.fpsDen = c.den;
        params.bitrateBps = c.bitrate;
        ApplyNvencStreamConfig(*config, params);
        const NV_ENC_RC_PARAMS& rc = config->rcParams;
        EXPECT_EQ(rc.vbvBufferSize, c.vbv) << c.num << "/" << c.den;
        EXPECT_EQ(rc.vbvInitialDelay, c.vbv);
        EXPECT_EQ(rc.averageBitRate, c.bitrate);
        EXPECT_EQ(rc.maxBitRate, c.bitrate);
        EXPECT_EQ(rc.rateControlMode, NV_ENC_PARAMS_RC_CBR);
        EXPECT_EQ(rc.multiPass, NV_ENC_MULTI_PASS_DISABLED);
    }
}

TEST(NvencStreamConfig, H264InfiniteGopIntraRefreshAndRepeatedHeaders) {
    auto config = PresetConfig();
    // Default parameters select H.264, so only the H.264 block is checked here.
    ApplyNvencStreamConfig(*config, EncoderParams{});
    EXPECT_EQ(config->version, NV_ENC_CONFIG_VER);
    // The literal pins the version macro so that a change to the header shows up as a test
    // failure.
    EXPECT_EQ(config->version, 0xF209000Cu);
    EXPECT_EQ(config->gopLength, 0xFFFFFFFFu);
    EXPECT_EQ(config->frameIntervalP, 1);
    const NV_ENC_CONFIG_H264& h264 = config->encodeCodecConfig.h264Config;
    EXPECT_EQ(h264.idrPeriod, 0xFFFFFFFFu);
    EXPECT_EQ(h264.intraRefreshPeriod, 256u);
    EXPECT_EQ(h264.intraRefreshCnt, 16u);
    // Bit 6 is the preset's, kept; bits 10 and 12 are the two flags ApplyNvencStreamConfig adds.
    EXPECT_EQ(h264.flags, (1u << 6) | (1u << 10) | (1u << 12));
    EXPECT_EQ(h264.chromaFormatIDC, 1u);
    // The preset's other choices stay.
    EXPECT_EQ(h264.level, 51u);
    EXPECT_EQ(config->mvPrecision, 3u);
    EXPECT_EQ(config->rcParams.lookaheadDepth, 7u);
}

TEST(NvencStreamConfig, HevcSetsItsOwnBits) {
    auto config = PresetConfig();
    // Clears the codec block so the H.264 values PresetConfig wrote cannot appear in the HEVC
    // flags.
    std::memset(&config->encodeCodecConfig, 0, sizeof config->encodeCodecConfig);
    config->encodeCodecConfig.hevcConfig.flags = 3u << 9; // chroma 3 from the preset
    EncoderParams params;
    params.codec = kCodecHevc;
    ApplyNvencStreamConfig(*config, params);
    const NV_ENC_CONFIG_HEVC& hevc = config->encodeCodecConfig.hevcConfig;
    EXPECT_EQ(hevc.idrPeriod, 0xFFFFFFFFu);
    EXPECT_EQ(hevc.intraRefreshPeriod, 256u);
    EXPECT_EQ(hevc.intraRefreshCnt, 16u);
    // Bits 7 and 8 are the added flags; the preset's chroma 3 in bits 9–10 has become 1, leaving
    // bit 9 alone.
    EXPECT_EQ(hevc.flags, (1u << 7) | (1u << 8) | (1u << 9));
}

TEST(NvencInitializeParams, SizesRateAndTuning) {
    NV_ENC_CONFIG config{};
    EncoderParams params;
    params.width = 2400;
    params.height = 1080;
    // An unset rate must reach the init record as 60/1.
    params.fpsNum = 0;
    params.fpsDen = 0;
    params.codec = kCodecHevc;
    const NV_ENC_INITIALIZE_PARAMS init = MakeNvencInitializeParams(params, &config);
    EXPECT_EQ(init.version, 0xF207000Cu);
    EXPECT_TRUE(SameGuid(init.encodeGUID, NV_ENC_CODEC_HEVC_GUID));
    EXPECT_TRUE(SameGuid(init.presetGUID, NV_ENC_PRESET_P3_GUID));
    EXPECT_EQ(init.encodeWidth, 2400u);
    EXPECT_EQ(init.darWidth, 2400u);
    EXPECT_EQ(init.maxEncodeWidth, 2400u);
    EXPECT_EQ(init.encodeHeight, 1080u);
    EXPECT_EQ(init.darHeight, 1080u);
    EXPECT_EQ(init.maxEncodeHeight, 1080u);
    EXPECT_EQ(init.frameRateNum, 60u);
    EXPECT_EQ(init.frameRateDen, 1u);
    EXPECT_EQ(init.enableEncodeAsync, 0u);
    EXPECT_EQ(init.enablePTD, 1u);
    EXPECT_EQ(init.tuningInfo, 3u);
    EXPECT_EQ(init.encodeConfig, &config);
    // Never assigned by the builder, so it stays at the zero from value-initialisation.
    EXPECT_EQ(init.bufferFormat, 0u);
}

TEST(NvencPictureParams, KeyframeIsAForcedIdrWithParameterSets) {
    EncoderParams params;
    params.width = 1280;
    params.height = 720;
    // The locals serve only as distinct addresses that must come back unchanged in the record.
    int input = 0, bitstream = 0;
    const NV_ENC_PIC_PARAMS key = MakeNvencPictureParams(params, true, 5, &input, &bitstream);
    EXPECT_EQ(key.version, 0xF207000Cu);
    EXPECT_EQ(key.encodePicFlags, 6u);
    EXPECT_EQ(key.inputTimeStamp, 5u);
    EXPECT_EQ(key.inputWidth, 1280u);
    EXPECT_EQ(key.inputHeight, 720u);
    EXPECT_EQ(key.inputBuffer, &input);
    EXPECT_EQ(key.outputBitstream, &bitstream);
    EXPECT_EQ(key.bufferFmt, NV_ENC_BUFFER_FORMAT_ARGB);
    // The picture structure value for a full frame, as MakeNvencPictureParams sets it.
    EXPECT_EQ(key.pictureStruct, 1u);
    EXPECT_EQ(MakeNvencPictureParams(params, false, 6, &input, &bitstream).encodePicFlags, 0u);

    EXPECT_TRUE(NvencOutputIsKeyframe(true, NV_ENC_PIC_TYPE_P));
    EXPECT_TRUE(NvencOutputIsKeyframe(false, NV_ENC_PIC_TYPE_I));
    EXPECT_TRUE(NvencOutputIsKeyframe(false, NV_ENC_PIC_TYPE_IDR));
    EXPECT_FALSE(NvencOutputIsKeyframe(false, NV_ENC_PIC_TYPE_P));
}

// The denominator and bitrate are left at their defaults, which the log prints as 1 and
// 20,000,000.
TEST(NvencSessionLog, DescribesRateControlAndGop) {
    ScopedDriverLogCapture log;
    auto config = PresetConfig();
    EncoderParams params;
    params.width = 1280;
    params.height = 720;
    params.fpsNum = 30;
    ApplyNvencStreamConfig(*config, params);
    LogNvencSession(params, MakeNvencInitializeParams(params, config.get()));
    EXPECT_TRUE(log.Contains(
        "[quillspring] NVENC encoder up: 1280x720 @ 30/1 fps, 20000000 bps, codec=H264\n"));
    EXPECT_TRUE(log.Contains(
        "[quillspring] NVENC preset: P3 + ULTRA_LOW_LATENCY tuning -> InitializeEncoder OK\n"));
    EXPECT_TRUE(log.Contains("[quillspring] NVENC rc: mode=CBR(2) multiPass=DISABLED(0) "
                             "avg=20000000 max=20000000 vbvBuf=666666 vbvInit=666666\n"));
    EXPECT_TRUE(
        log.Contains("[quillspring] NVENC gop: gopLength=0xFFFFFFFF frameIntervalP=1 "
                     "idrPeriod=0xFFFFFFFF intraRefresh=1 period=256 cnt=16 repeatHdr=1\n"));
}

// Pins each struct version macro to a literal so that any header change fails here.
TEST(NvencStructVersions, MatchTheInterfaceValues) {
    EXPECT_EQ(NV_ENCODE_API_FUNCTION_LIST_VER, 0x7202000Cu);
    EXPECT_EQ(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER, 0x7201000Cu);
    EXPECT_EQ(NV_ENC_PRESET_CONFIG_VER, 0xF205000Cu);
    EXPECT_EQ(NV_ENC_REGISTER_RESOURCE_VER, 0x7205000Cu);
    EXPECT_EQ(NV_ENC_CREATE_BITSTREAM_BUFFER_VER, 0x7201000Cu);
    EXPECT_EQ(NV_ENC_MAP_INPUT_RESOURCE_VER, 0x7204000Cu);
    EXPECT_EQ(NV_ENC_LOCK_BITSTREAM_VER, 0xF202000Cu);
    EXPECT_EQ(NVENCAPI_VERSION, 0x0200000Cu);
}

} // namespace
} // namespace quillspring
