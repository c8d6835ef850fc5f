// The part of NVIDIA's video encoder interface (NVENC, API 12.2) that the display driver uses, as
// the driver's library exposes it at run time through NvEncodeAPICreateInstance.
//
// Our own declarations, from the interface's documented records: the names, versions and values
// the encoder relies on, with every record laid out as the library reads it. Ranges the driver
// never touches are declared as reserved words (the comment says what lies there); the records are
// always zeroed before use, which is what the interface asks of every field left alone. Offsets the
// driver writes or reads are checked below. Portable: no Windows header, so the record filling is
// tested natively too.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define NVENCAPI __stdcall
#else
#define NVENCAPI
#endif

// A GUID as the interface passes it (the layout of the Windows GUID record).
struct NvGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

inline constexpr uint32_t NVENCAPI_MAJOR_VERSION = 12;
inline constexpr uint32_t NVENCAPI_MINOR_VERSION = 2;
inline constexpr uint32_t NVENCAPI_VERSION =
    NVENCAPI_MAJOR_VERSION | (NVENCAPI_MINOR_VERSION << 24);

// A record's version: the API version with the record's own revision; bit 31 marks the records
// that grew beyond their first layout.
constexpr uint32_t NvEncStructVersion(uint32_t revision, bool extended = false) {
    return NVENCAPI_VERSION | (revision << 16) | (0x7u << 28) | (extended ? 0x80000000u : 0u);
}

inline constexpr uint32_t NV_ENCODE_API_FUNCTION_LIST_VER = NvEncStructVersion(2);
inline constexpr uint32_t NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER = NvEncStructVersion(1);
inline constexpr uint32_t NV_ENC_PRESET_CONFIG_VER = NvEncStructVersion(5, true);
inline constexpr uint32_t NV_ENC_CONFIG_VER = NvEncStructVersion(9, true);
inline constexpr uint32_t NV_ENC_INITIALIZE_PARAMS_VER = NvEncStructVersion(7, true);
inline constexpr uint32_t NV_ENC_REGISTER_RESOURCE_VER = NvEncStructVersion(5);
inline constexpr uint32_t NV_ENC_CREATE_BITSTREAM_BUFFER_VER = NvEncStructVersion(1);
inline constexpr uint32_t NV_ENC_MAP_INPUT_RESOURCE_VER = NvEncStructVersion(4);
inline constexpr uint32_t NV_ENC_PIC_PARAMS_VER = NvEncStructVersion(7, true);
inline constexpr uint32_t NV_ENC_LOCK_BITSTREAM_VER = NvEncStructVersion(2, true);

// ---- Status, enumerations and flags (the values the driver uses)

using NVENCSTATUS = int32_t;
inline constexpr NVENCSTATUS NV_ENC_SUCCESS = 0;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_PARAM = 8;
inline constexpr NVENCSTATUS NV_ENC_ERR_INVALID_VERSION = 15;
inline constexpr NVENCSTATUS NV_ENC_ERR_NEED_MORE_INPUT = 17;
inline constexpr NVENCSTATUS NV_ENC_ERR_GENERIC = 20;

inline constexpr uint32_t NV_ENC_DEVICE_TYPE_DIRECTX = 0;
inline constexpr uint32_t NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX = 0;
inline constexpr uint32_t NV_ENC_INPUT_IMAGE = 0;
inline constexpr uint32_t NV_ENC_BUFFER_FORMAT_ARGB = 0x01000000;
inline constexpr uint32_t NV_ENC_PARAMS_RC_CBR = 2;
inline constexpr uint32_t NV_ENC_MULTI_PASS_DISABLED = 0;
inline constexpr uint32_t NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY = 3;
inline constexpr uint32_t NV_ENC_PIC_STRUCT_FRAME = 1;
inline constexpr uint32_t NV_ENC_PIC_FLAG_FORCEIDR = 0x2;
inline constexpr uint32_t NV_ENC_PIC_FLAG_OUTPUT_SPSPPS = 0x4;
inline constexpr uint32_t NV_ENC_PIC_TYPE_P = 0;
inline constexpr uint32_t NV_ENC_PIC_TYPE_I = 2;
inline constexpr uint32_t NV_ENC_PIC_TYPE_IDR = 3;
inline constexpr uint32_t NVENC_INFINITE_GOPLENGTH = 0xFFFFFFFF;

inline constexpr NvGuid NV_ENC_CODEC_H264_GUID = {
    0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
inline constexpr NvGuid NV_ENC_CODEC_HEVC_GUID = {
    0x790CDC88, 0x4522, 0x4D7B, {0x94, 0x25, 0xBD, 0xA9, 0x97, 0x5F, 0x76, 0x03}};
inline constexpr NvGuid NV_ENC_PRESET_P3_GUID = {
    0x36850110, 0x3A07, 0x441F, {0x94, 0xD5, 0x36, 0x70, 0x63, 0x1F, 0x91, 0xF6}};

// ---- Records

struct NV_ENC_QP {
    uint32_t qpInterP;
    uint32_t qpInterB;
    uint32_t qpIntra;
};

struct NV_ENC_RC_PARAMS {
    uint32_t version;
    uint32_t rateControlMode;
    NV_ENC_QP constQP;
    uint32_t averageBitRate;
    uint32_t maxBitRate;
    uint32_t vbvBufferSize;
    uint32_t vbvInitialDelay;
    uint32_t flags; // enableMinQP, enableMaxQP, enableInitialRCQP, enableAQ ... (bit-fields)
    NV_ENC_QP minQP;
    NV_ENC_QP maxQP;
    NV_ENC_QP initialRCQP;
    uint32_t temporallayerIdxMask;
    uint8_t temporalLayerQP[8];
    uint8_t targetQuality;
    uint8_t targetQualityLSB;
    uint16_t lookaheadDepth;
    uint8_t lowDelayKeyFrameScale;
    int8_t yDcQPIndexOffset;
    int8_t uDcQPIndexOffset;
    int8_t vDcQPIndexOffset;
    uint32_t qpMapMode;
    uint32_t multiPass;
    uint32_t reserved[6]; // alphaLayerBitrateRatio, chroma QP offsets, lookahead level, reserved
};

// H.264 settings. Bit-field word 0: bit 10 enableIntraRefresh, bit 12 repeatSPSPPS.
struct NV_ENC_CONFIG_H264 {
    uint32_t flags;
    uint32_t level;
    uint32_t idrPeriod;
    uint32_t reserved0[10]; // colour plane, deblocking, temporal layers, ids, coding modes
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t reserved1[3]; // reference frames, slice mode and its data
    uint32_t vuiParameters[28];
    uint32_t ltrNumFrames;
    uint32_t ltrTrustMode;
    uint32_t chromaFormatIDC;
    uint32_t reserved2[271]; // temporal layers, B-frame references, reference counts, reserved
    void* reserved3[64];
};
inline constexpr uint32_t NV_ENC_H264_ENABLE_INTRA_REFRESH = 1u << 10;
inline constexpr uint32_t NV_ENC_H264_REPEAT_SPSPPS = 1u << 12;

// HEVC settings. Bit-field word: bit 7 repeatSPSPPS, bit 8 enableIntraRefresh, bits 9-10
// chromaFormatIDC.
struct NV_ENC_CONFIG_HEVC {
    uint32_t level;
    uint32_t tier;
    uint32_t minCUSize;
    uint32_t maxCUSize;
    uint32_t flags;
    uint32_t idrPeriod;
    uint32_t intraRefreshPeriod;
    uint32_t intraRefreshCnt;
    uint32_t reserved0[254]; // reference frames, ids, slices, VUI, reference modes, reserved
    void* reserved1[64];
};
inline constexpr uint32_t NV_ENC_HEVC_REPEAT_SPSPPS = 1u << 7;
inline constexpr uint32_t NV_ENC_HEVC_ENABLE_INTRA_REFRESH = 1u << 8;
inline constexpr uint32_t NV_ENC_HEVC_CHROMA_FORMAT_SHIFT = 9;
inline constexpr uint32_t NV_ENC_HEVC_CHROMA_FORMAT_MASK = 3u << NV_ENC_HEVC_CHROMA_FORMAT_SHIFT;

union NV_ENC_CODEC_CONFIG {
    NV_ENC_CONFIG_H264 h264Config;
    NV_ENC_CONFIG_HEVC hevcConfig;
    uint32_t reserved[320];
};

struct NV_ENC_CONFIG {
    uint32_t version;
    NvGuid profileGUID;
    uint32_t gopLength;
    int32_t frameIntervalP;
    uint32_t monoChromeEncoding;
    uint32_t frameFieldMode;
    uint32_t mvPrecision;
    NV_ENC_RC_PARAMS rcParams;
    NV_ENC_CODEC_CONFIG encodeCodecConfig;
    uint32_t reserved[278];
    void* reserved2[64];
};

struct NV_ENC_PRESET_CONFIG {
    uint32_t version;
    uint32_t reserved;
    NV_ENC_CONFIG presetCfg;
    uint32_t reserved1[255];
    void* reserved2[64];
};

struct NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE {
    uint32_t counts; // candidates per block size (bit-fields)
    uint32_t reserved1[3];
};

struct NV_ENC_INITIALIZE_PARAMS {
    uint32_t version;
    NvGuid encodeGUID;
    NvGuid presetGUID;
    uint32_t encodeWidth;
    uint32_t encodeHeight;
    uint32_t darWidth;
    uint32_t darHeight;
    uint32_t frameRateNum;
    uint32_t frameRateDen;
    uint32_t enableEncodeAsync;
    uint32_t enablePTD;
    uint32_t flags; // slice offsets, sub-frame write, external ME hints ... (bit-fields)
    uint32_t privDataSize;
    void* privData;
    NV_ENC_CONFIG* encodeConfig;
    uint32_t maxEncodeWidth;
    uint32_t maxEncodeHeight;
    NVENC_EXTERNAL_ME_HINT_COUNTS_PER_BLOCKTYPE maxMEHintCountsPerBlock[2];
    uint32_t tuningInfo;
    uint32_t bufferFormat;
    uint32_t numStateBuffers;
    uint32_t outputStatsLevel;
    uint32_t reserved[285];
    void* reserved2[64];
};

struct NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS {
    uint32_t version;
    uint32_t deviceType;
    void* device;
    void* reserved;
    uint32_t apiVersion;
    uint32_t reserved1[253];
    void* reserved2[64];
};

struct NV_ENC_REGISTER_RESOURCE {
    uint32_t version;
    uint32_t resourceType;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t subResourceIndex;
    void* resourceToRegister;
    void* registeredResource;
    uint32_t bufferFormat;
    uint32_t bufferUsage;
    void* pInputFencePoint;
    uint32_t reserved1[248]; // chroma offsets, output fence, reserved
    void* reserved2[62];
};

struct NV_ENC_CREATE_BITSTREAM_BUFFER {
    uint32_t version;
    uint32_t size;
    uint32_t memoryHeap;
    uint32_t reserved;
    void* bitstreamBuffer;
    void* bitstreamBufferPtr;
    uint32_t reserved1[58];
    void* reserved2[64];
};

struct NV_ENC_MAP_INPUT_RESOURCE {
    uint32_t version;
    uint32_t subResourceIndex;
    void* inputResource;
    void* registeredResource;
    void* mappedResource;
    uint32_t mappedBufferFmt;
    uint32_t reserved1[251];
    void* reserved2[63];
};

struct NV_ENC_PIC_PARAMS {
    uint32_t version;
    uint32_t inputWidth;
    uint32_t inputHeight;
    uint32_t inputPitch;
    uint32_t encodePicFlags;
    uint32_t frameIdx;
    uint64_t inputTimeStamp;
    uint64_t inputDuration;
    void* inputBuffer;
    void* outputBitstream;
    void* completionEvent;
    uint32_t bufferFmt;
    uint32_t pictureStruct;
    uint32_t pictureType;
    uint32_t reserved0;
    // Codec picture parameters, motion hints, QP maps, alpha and reconstruction buffers, reserved.
    uint32_t reserved1[768];
    void* reserved2[128];
};

struct NV_ENC_LOCK_BITSTREAM {
    uint32_t version;
    uint32_t flags; // bit 0 doNotWait
    void* outputBitstream;
    uint32_t* sliceOffsets;
    uint32_t frameIdx;
    uint32_t hwEncodeStatus;
    uint32_t numSlices;
    uint32_t bitstreamSizeInBytes;
    uint64_t outputTimeStamp;
    uint64_t outputDuration;
    void* bitstreamBufferPtr;
    uint32_t pictureType;
    uint32_t pictureStruct;
    // QP and SATD, long-term references, temporal id, statistics, reserved.
    uint32_t reserved1[256];
    void* reserved2[128];
};

// ---- Entry points

using PNVENCOPENENCODESESSIONEX = NVENCSTATUS(NVENCAPI*)(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS*,
                                                         void** encoder);
using PNVENCGETINPUTFORMATCOUNT = NVENCSTATUS(NVENCAPI*)(void* encoder, NvGuid encodeGUID,
                                                         uint32_t* count);
using PNVENCGETINPUTFORMATS = NVENCSTATUS(NVENCAPI*)(void* encoder, NvGuid encodeGUID,
                                                     uint32_t* formats, uint32_t arraySize,
                                                     uint32_t* count);
using PNVENCGETENCODEPRESETCONFIGEX = NVENCSTATUS(NVENCAPI*)(void* encoder, NvGuid encodeGUID,
                                                             NvGuid presetGUID, uint32_t tuningInfo,
                                                             NV_ENC_PRESET_CONFIG* config);
using PNVENCINITIALIZEENCODER = NVENCSTATUS(NVENCAPI*)(void* encoder, NV_ENC_INITIALIZE_PARAMS*);
using PNVENCREGISTERRESOURCE = NVENCSTATUS(NVENCAPI*)(void* encoder, NV_ENC_REGISTER_RESOURCE*);
using PNVENCUNREGISTERRESOURCE = NVENCSTATUS(NVENCAPI*)(void* encoder, void* registered);
using PNVENCCREATEBITSTREAMBUFFER = NVENCSTATUS(NVENCAPI*)(void* encoder,
                                                           NV_ENC_CREATE_BITSTREAM_BUFFER*);
using PNVENCDESTROYBITSTREAMBUFFER = NVENCSTATUS(NVENCAPI*)(void* encoder, void* bitstream);
using PNVENCMAPINPUTRESOURCE = NVENCSTATUS(NVENCAPI*)(void* encoder, NV_ENC_MAP_INPUT_RESOURCE*);
using PNVENCUNMAPINPUTRESOURCE = NVENCSTATUS(NVENCAPI*)(void* encoder, void* mapped);
using PNVENCENCODEPICTURE = NVENCSTATUS(NVENCAPI*)(void* encoder, NV_ENC_PIC_PARAMS*);
using PNVENCLOCKBITSTREAM = NVENCSTATUS(NVENCAPI*)(void* encoder, NV_ENC_LOCK_BITSTREAM*);
using PNVENCUNLOCKBITSTREAM = NVENCSTATUS(NVENCAPI*)(void* encoder, void* bitstream);
using PNVENCDESTROYENCODER = NVENCSTATUS(NVENCAPI*)(void* encoder);

// The function table, in the interface's slot order; the slots the driver never calls are
// untyped.
struct NV_ENCODE_API_FUNCTION_LIST {
    uint32_t version;
    uint32_t reserved;
    void* nvEncOpenEncodeSession;
    void* nvEncGetEncodeGUIDCount;
    void* nvEncGetEncodeProfileGUIDCount;
    void* nvEncGetEncodeProfileGUIDs;
    void* nvEncGetEncodeGUIDs;
    PNVENCGETINPUTFORMATCOUNT nvEncGetInputFormatCount;
    PNVENCGETINPUTFORMATS nvEncGetInputFormats;
    void* nvEncGetEncodeCaps;
    void* nvEncGetEncodePresetCount;
    void* nvEncGetEncodePresetGUIDs;
    void* nvEncGetEncodePresetConfig;
    PNVENCINITIALIZEENCODER nvEncInitializeEncoder;
    void* nvEncCreateInputBuffer;
    void* nvEncDestroyInputBuffer;
    PNVENCCREATEBITSTREAMBUFFER nvEncCreateBitstreamBuffer;
    PNVENCDESTROYBITSTREAMBUFFER nvEncDestroyBitstreamBuffer;
    PNVENCENCODEPICTURE nvEncEncodePicture;
    PNVENCLOCKBITSTREAM nvEncLockBitstream;
    PNVENCUNLOCKBITSTREAM nvEncUnlockBitstream;
    void* nvEncLockInputBuffer;
    void* nvEncUnlockInputBuffer;
    void* nvEncGetEncodeStats;
    void* nvEncGetSequenceParams;
    void* nvEncRegisterAsyncEvent;
    void* nvEncUnregisterAsyncEvent;
    PNVENCMAPINPUTRESOURCE nvEncMapInputResource;
    PNVENCUNMAPINPUTRESOURCE nvEncUnmapInputResource;
    PNVENCDESTROYENCODER nvEncDestroyEncoder;
    void* nvEncInvalidateRefFrames;
    PNVENCOPENENCODESESSIONEX nvEncOpenEncodeSessionEx;
    PNVENCREGISTERRESOURCE nvEncRegisterResource;
    PNVENCUNREGISTERRESOURCE nvEncUnregisterResource;
    void* nvEncReconfigureEncoder;
    void* reserved1;
    void* nvEncCreateMVBuffer;
    void* nvEncDestroyMVBuffer;
    void* nvEncRunMotionEstimationOnly;
    void* nvEncGetLastErrorString;
    void* nvEncSetIOCudaStreams;
    PNVENCGETENCODEPRESETCONFIGEX nvEncGetEncodePresetConfigEx;
    void* nvEncGetSequenceParamEx;
    void* nvEncRestoreEncoderState;
    void* nvEncLookaheadPicture;
    void* reserved2[275];
};

using PNVENCODEAPICREATEINSTANCE = NVENCSTATUS(NVENCAPI*)(NV_ENCODE_API_FUNCTION_LIST*);
inline constexpr char kNvEncodeApiCreateInstanceName[] = "NvEncodeAPICreateInstance";

// ---- Layout checks (x64): the offsets the driver writes or reads, and the sizes of the records
// that are embedded in others.
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(NV_ENC_RC_PARAMS) == 128);
static_assert(offsetof(NV_ENC_RC_PARAMS, vbvInitialDelay) == 32);
static_assert(offsetof(NV_ENC_RC_PARAMS, multiPass) == 100);
static_assert(sizeof(NV_ENC_CONFIG_H264) == 1792);
static_assert(offsetof(NV_ENC_CONFIG_H264, intraRefreshPeriod) == 52);
static_assert(offsetof(NV_ENC_CONFIG_H264, chromaFormatIDC) == 192);
static_assert(sizeof(NV_ENC_CONFIG_HEVC) == 1560);
static_assert(sizeof(NV_ENC_CODEC_CONFIG) == 1792);
static_assert(offsetof(NV_ENC_CONFIG, rcParams) == 40);
static_assert(offsetof(NV_ENC_CONFIG, encodeCodecConfig) == 168);
static_assert(sizeof(NV_ENC_CONFIG) == 3584);
static_assert(offsetof(NV_ENC_PRESET_CONFIG, presetCfg) == 8);
static_assert(sizeof(NV_ENC_PRESET_CONFIG) == 5128);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, encodeConfig) == 88);
static_assert(offsetof(NV_ENC_INITIALIZE_PARAMS, tuningInfo) == 136);
static_assert(sizeof(NV_ENC_INITIALIZE_PARAMS) == 1808);
static_assert(sizeof(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS) == 1552);
static_assert(offsetof(NV_ENC_REGISTER_RESOURCE, bufferUsage) == 44);
static_assert(offsetof(NV_ENC_CREATE_BITSTREAM_BUFFER, bitstreamBuffer) == 16);
static_assert(offsetof(NV_ENC_MAP_INPUT_RESOURCE, mappedBufferFmt) == 32);
static_assert(offsetof(NV_ENC_PIC_PARAMS, inputTimeStamp) == 24);
static_assert(offsetof(NV_ENC_PIC_PARAMS, pictureStruct) == 68);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamSizeInBytes) == 36);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, bitstreamBufferPtr) == 56);
static_assert(offsetof(NV_ENC_LOCK_BITSTREAM, pictureType) == 64);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncOpenEncodeSessionEx) == 8 + 29 * 8);
static_assert(offsetof(NV_ENCODE_API_FUNCTION_LIST, nvEncGetEncodePresetConfigEx) == 8 + 39 * 8);
#endif
