// A stand-in for the graphics driver's NVENC library, for tests and the driver runner on machines
// without an NVIDIA encoder. It answers the NVENC entry points the display driver uses, checks
// what the driver hands it (structure versions, map before unmap, live handles) and either makes
// up small access units ("fake") or really encodes the registered B8G8R8A8 texture with libx264
// through a staging copy ("x264"), so a real H.264 stream reaches the device.
//
// Once loaded, the library stays loaded until the process ends. The driver loads and frees it for
// every session, and each load of a library with its own static C++ runtime sets up that
// runtime's exception pool (73 KB) again, which no unload gives back: a runner that served many
// sessions grew by that much twice a session. Its state therefore outlives a FreeLibrary. The
// call log is kept once a test has steered the library (QsNvencStandinReset), and then only its
// newest lines; the runner, which never does, keeps none.
#include <windows.h>

#include <d3d11.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <wrl/client.h>

#include "platform/nvenc/nvenc_api.h"
#include "tools/nvenc_standin/bgra_to_i420.h"
#include "tools/nvenc_standin/nvenc_standin_control.h"

extern "C" {
#include <x264.h>
}

using Microsoft::WRL::ComPtr;

namespace {

// An injected failure. Enter returns status while remaining is above zero and decrements it on
// each such call.
struct Failure {
    NVENCSTATUS status = NV_ENC_SUCCESS;
    int32_t remaining = 0;
};

// A registered texture. Its address is the handle returned both as the registered resource and as
// the mapped resource. mapped only feeds the map, unmap and encode checks.
struct Registered {
    ComPtr<ID3D11Texture2D> texture;
    bool mapped = false;
};

// An output buffer. EncodePicture fills bytes and pictureType, and LockBitstream hands out a
// pointer into bytes. locked only feeds the unlock check.
struct Bitstream {
    std::vector<uint8_t> bytes;
    uint32_t pictureType = NV_ENC_PIC_TYPE_P;
    bool locked = false;
};

// One encoder session, whose address is the encoder handle. x264, input and staging are used only
// in x264 mode. pictures counts successful encodes and is both the x264 pts and the fake mode's
// first-frame test.
struct Session {
    ComPtr<ID3D11Device> device;
    bool initialized = false;
    uint32_t width = 0;
    uint32_t height = 0;
    x264_t* x264 = nullptr;
    // x264's input picture, made with the encoder and reused for every frame: a fresh one each
    // frame costs more in page faults than the conversion into it.
    x264_picture_t input{};
    bool inputAllocated = false;
    ComPtr<ID3D11Texture2D> staging;
    uint64_t pictures = 0;
};

// All of the library's data, behind one mutex that every entry point and control export holds for
// its whole call. Handles are raw addresses of the objects owned by the three vectors. The
// registered and bitstream lists are shared by all sessions rather than kept per session.
struct State {
    std::mutex mutex;
    // These defaults hold until QsNvencStandinReset or QsNvencStandinSetArgbCodecs changes them.
    int mode = kNvencStandinModeX264;
    int argbCodecs = kNvencStandinArgbH264;
    // Keyed by the NVENC entry name that Enter receives, such as "nvEncEncodePicture".
    std::map<std::string, Failure> failures;
    // Off until QsNvencStandinReset, so a process that never calls it logs nothing. Violations are
    // recorded either way.
    bool keepCallLog = false;
    std::string callLog;
    std::string violations;
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::unique_ptr<Registered>> registered;
    std::vector<std::unique_ptr<Bitstream>> bitstreams;
};

// What the call log keeps: the newest lines, at least the last kCallLogKeep bytes of them. Tests
// read it after a few dozen calls.
constexpr size_t kCallLogLimit = 64 * 1024;
constexpr size_t kCallLogKeep = 32 * 1024;

// A function-local static, built on first use and shared by every call in the process. DllMain
// also uses the function's address to find this module.
State& Shared() {
    static State state;
    return state;
}

// Compares the two GUIDs byte for byte.
bool SameGuid(const NvGuid& a, const NvGuid& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
bool IsHevc(const NvGuid& codec) {
    return SameGuid(codec, NV_ENC_CODEC_HEVC_GUID);
}

// Appends one line to the violation text. vsnprintf truncates a line longer than 255 characters.
// Unlike the call log, this text is never trimmed.
void Violation(State& state, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    state.violations += line;
    state.violations += '\n';
}

// Each line is the entry name, then a space and args only when args is non-empty.
void Log(State& state, const char* entry, const std::string& args) {
    state.callLog += entry;
    if (!args.empty()) state.callLog += ' ' + args;
    state.callLog += '\n';
    // Trims only once the log passes kCallLogLimit. It erases everything through the first newline
    // at or after size - kCallLogKeep, so the log keeps whole lines. For example, at 65,600 bytes
    // the search starts at byte 32,832.
    if (state.callLog.size() > kCallLogLimit) {
        const size_t cut = state.callLog.find('\n', state.callLog.size() - kCallLogKeep);
        state.callLog.erase(0, cut + 1);
    }
}

// Logs the call and returns the injected status, if any.
NVENCSTATUS Enter(State& state, const char* entry, const std::string& args = {}) {
    // Logging comes before the failure check, so calls that fail by injection still appear in the
    // log.
    if (state.keepCallLog) Log(state, entry, args);
    const auto found = state.failures.find(entry);
    // A failure whose count has run out stays in the map but no longer fires.
    // FailCall("nvEncEncodePicture", s, 2) fails the next two calls and lets the third through.
    if (found == state.failures.end() || found->second.remaining <= 0) return NV_ENC_SUCCESS;
    --found->second.remaining;
    return found->second.status;
}

// Records a violation on a mismatch and leaves it to the caller to choose the status it returns.
bool CheckVersion(State& state, const char* entry, uint32_t got, uint32_t want) {
    if (got == want) return true;
    Violation(state, "%s: version 0x%08X, expected 0x%08X", entry, got, want);
    return false;
}

// A linear search that compares addresses only, so an unknown handle is never dereferenced. An
// unknown handle adds a violation line and gives null.
template <typename T>
T* Find(State& state, const std::vector<std::unique_ptr<T>>& list, void* handle,
        const char* entry) {
    for (const auto& item : list) {
        if (item.get() == handle) return item.get();
    }
    Violation(state, "%s: unknown handle", entry);
    return nullptr;
}

// Formats into a 256-byte buffer; longer text is truncated.
std::string Format(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// ---- x264

bool OpenX264(Session& session, const NV_ENC_INITIALIZE_PARAMS& init) {
    // Starts from x264's ultrafast preset with zerolatency tuning, then takes the size and frame
    // rate from the driver's initialise parameters.
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
    param.i_width = static_cast<int>(init.encodeWidth);
    param.i_height = static_cast<int>(init.encodeHeight);
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = init.frameRateNum;
    param.i_fps_den = init.frameRateDen;
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    // Annex B start codes, with SPS and PPS repeated before key frames, so each IDR access unit
    // can start a stream on its own.
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_WARNING;
    // NVENC rates are in bits per second and x264's in kilobits. For example, averageBitRate
    // 8,000,000 becomes 8000. The VBV buffer is at least 1, so a size below 1000 still gives x264
    // a buffer.
    if (init.encodeConfig != nullptr) {
        const NV_ENC_RC_PARAMS& rc = init.encodeConfig->rcParams;
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(rc.averageBitRate / 1000);
        param.rc.i_vbv_max_bitrate = static_cast<int>(rc.maxBitRate / 1000);
        param.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(rc.vbvBufferSize / 1000));
    }
    // Limits the stream to the Main profile. Any failure from here on leaves initialisation
    // failed.
    if (x264_param_apply_profile(&param, "main") < 0) return false;
    session.x264 = x264_encoder_open(&param);
    if (session.x264 == nullptr) return false;
    // The input picture is allocated once and reused by EncodeWithX264. inputAllocated lets
    // CloseX264 free the picture only when it exists.
    session.inputAllocated =
        x264_picture_alloc(&session.input, X264_CSP_I420, param.i_width, param.i_height) == 0;
    return session.inputAllocated;
}

// Clears both fields after freeing them, so a second call does nothing. DestroyEncoder calls it in
// fake mode too, where both are already empty. It also frees whatever OpenX264 got before failing.
void CloseX264(Session& session) {
    if (session.inputAllocated) x264_picture_clean(&session.input);
    session.inputAllocated = false;
    if (session.x264 != nullptr) x264_encoder_close(session.x264);
    session.x264 = nullptr;
}

// Copies the registered texture into a CPU-readable staging texture, converts the mapped copy to
// I420 in the session's reused picture, and encodes one frame.
NVENCSTATUS EncodeWithX264(Session& session, Registered& input, bool forceIdr, Bitstream& out) {
    ComPtr<ID3D11DeviceContext> context;
    session.device->GetImmediateContext(&context);
    // The staging texture is made once, from the first input's description with staging usage, and
    // then reused. Every later input must therefore match that size and format for CopyResource.
    if (!session.staging) {
        D3D11_TEXTURE2D_DESC desc{};
        input.texture->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        desc.MiscFlags = 0;
        if (FAILED(session.device->CreateTexture2D(&desc, nullptr, &session.staging))) {
            return NV_ENC_ERR_GENERIC;
        }
    }
    context->CopyResource(session.staging.Get(), input.texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    // Map with D3D11_MAP_READ waits for the copy to finish before the CPU reads the data.
    if (FAILED(context->Map(session.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        return NV_ENC_ERR_GENERIC;
    }
    x264_picture_t& picture = session.input;
    const quillspring::I420Planes planes{picture.img.plane[0],
                                         picture.img.plane[1],
                                         picture.img.plane[2],
                                         static_cast<size_t>(picture.img.i_stride[0]),
                                         static_cast<size_t>(picture.img.i_stride[1]),
                                         static_cast<size_t>(picture.img.i_stride[2])};
    // RowPitch can exceed width * 4, so rows are stepped by the pitch. The conversion covers the
    // size set at initialisation.
    quillspring::BgraToI420(static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch,
                            session.width, session.height, planes);
    context->Unmap(session.staging.Get(), 0);
    // A forced IDR is passed to x264 as the frame type. The pts is the number of frames encoded so
    // far.
    picture.i_type = forceIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    picture.i_pts = static_cast<int64_t>(session.pictures);

    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t encoded;
    const int size = x264_encoder_encode(session.x264, &nals, &nalCount, &picture, &encoded);
    if (size < 0) return NV_ENC_ERR_GENERIC;
    // Zero bytes means x264 gave no output for this picture, and the status tells the caller so.
    if (size == 0) return NV_ENC_ERR_NEED_MORE_INPUT;
    // The NAL payloads lie one after another in x264's buffer.
    out.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    // The output picture's b_keyframe decides the reported type, so key frames that x264 picks
    // itself are also reported as IDR.
    out.pictureType = encoded.b_keyframe ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    return NV_ENC_SUCCESS;
}

// ---- Entry points

NVENCSTATUS NVENCAPI OpenEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params,
                                         void** encoder) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // Each entry point follows the same order: lock, log and check for an injected failure, look
    // up handles, then check structure versions. Any nonzero status returns before any state
    // changes.
    if (const NVENCSTATUS status = Enter(state, "nvEncOpenEncodeSessionEx")) return status;
    // A wrong API version or device type returns INVALID_VERSION with no violation line; only a
    // wrong structure version records one.
    if (!CheckVersion(state, "nvEncOpenEncodeSessionEx", params->version,
                      NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) ||
        params->apiVersion != NVENCAPI_VERSION ||
        params->deviceType != NV_ENC_DEVICE_TYPE_DIRECTX) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    auto session = std::make_unique<Session>();
    // The device pointer is queried as IUnknown for ID3D11Device, so the session holds its own
    // reference to it.
    if (FAILED(static_cast<IUnknown*>(params->device)
                   ->QueryInterface(IID_PPV_ARGS(&session->device)))) {
        Violation(state, "nvEncOpenEncodeSessionEx: device is not an ID3D11Device");
        return NV_ENC_ERR_INVALID_PARAM;
    }
    *encoder = session.get();
    // The handle was taken before the move; moving the unique_ptr does not change the object's
    // address.
    state.sessions.push_back(std::move(session));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetInputFormatCount(void* encoder, NvGuid codec, uint32_t* count) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status =
            Enter(state, "nvEncGetInputFormatCount", IsHevc(codec) ? "hevc" : "h264")) {
        return status;
    }
    if (!Find(state, state.sessions, encoder, "nvEncGetInputFormatCount"))
        return NV_ENC_ERR_INVALID_PARAM;
    // Reports 2 when the codec's ARGB bit is set in argbCodecs and 1 otherwise, matching the list
    // GetInputFormats returns.
    const int bit = IsHevc(codec) ? kNvencStandinArgbHevc : kNvencStandinArgbH264;
    *count = (state.argbCodecs & bit) != 0 ? 2 : 1; // NV12 always, ARGB when enabled
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetInputFormats(void* encoder, NvGuid codec, uint32_t* formats, uint32_t size,
                                     uint32_t* count) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncGetInputFormats")) return status;
    if (!Find(state, state.sessions, encoder, "nvEncGetInputFormats"))
        return NV_ENC_ERR_INVALID_PARAM;
    const int bit = IsHevc(codec) ? kNvencStandinArgbHevc : kNvencStandinArgbH264;
    std::vector<uint32_t> supported = {0x1 /* NV12 */};
    if ((state.argbCodecs & bit) != 0) supported.push_back(NV_ENC_BUFFER_FORMAT_ARGB);
    *count = static_cast<uint32_t>(std::min<size_t>(size, supported.size()));
    // The count is clipped to the caller's size, so a short array gets the first entries and no
    // error.
    std::copy_n(supported.begin(), *count, formats);
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI GetEncodePresetConfigEx(void* encoder, NvGuid codec, NvGuid preset,
                                             uint32_t tuning, NV_ENC_PRESET_CONFIG* config) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status =
            Enter(state, "nvEncGetEncodePresetConfigEx", Format("tuning=%u", tuning))) {
        return status;
    }
    if (!Find(state, state.sessions, encoder, "nvEncGetEncodePresetConfigEx"))
        return NV_ENC_ERR_INVALID_PARAM;
    // A preset other than P3 records a violation but still returns a configuration.
    if (!SameGuid(preset, NV_ENC_PRESET_P3_GUID)) Violation(state, "preset is not P3");
    if (!CheckVersion(state, "preset config", config->version, NV_ENC_PRESET_CONFIG_VER) ||
        !CheckVersion(state, "preset config's config", config->presetCfg.version,
                      NV_ENC_CONFIG_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    NV_ENC_CONFIG& cfg = config->presetCfg;
    // Only these fields are given fixed values; the rest of presetCfg stays as the caller passed
    // it.
    cfg.gopLength = 250;
    cfg.frameIntervalP = 3;
    cfg.rcParams.rateControlMode = 0;
    cfg.rcParams.multiPass = 1;
    if (IsHevc(codec)) {
        cfg.encodeCodecConfig.hevcConfig.idrPeriod = 250;
    } else {
        cfg.encodeCodecConfig.h264Config.idrPeriod = 250;
        cfg.encodeCodecConfig.h264Config.level = 51;
    }
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI InitializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* init) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // rc is read only for the log line. The flags come from the H.264 member of the codec union
    // whichever codec is used.
    const NV_ENC_RC_PARAMS* rc = init->encodeConfig ? &init->encodeConfig->rcParams : nullptr;
    if (const NVENCSTATUS status =
            Enter(state, "nvEncInitializeEncoder",
                  Format("%ux%u %u/%u rc=%u vbv=%u flags=0x%X", init->encodeWidth,
                         init->encodeHeight, init->frameRateNum, init->frameRateDen,
                         rc ? rc->rateControlMode : 0, rc ? rc->vbvBufferSize : 0,
                         init->encodeConfig ? init->encodeConfig->encodeCodecConfig.h264Config.flags
                                            : 0))) {
        return status;
    }
    Session* session = Find(state, state.sessions, encoder, "nvEncInitializeEncoder");
    if (session == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // A null encodeConfig returns INVALID_VERSION with no violation line.
    if (!CheckVersion(state, "nvEncInitializeEncoder", init->version,
                      NV_ENC_INITIALIZE_PARAMS_VER) ||
        init->encodeConfig == nullptr ||
        !CheckVersion(state, "initialize config", init->encodeConfig->version, NV_ENC_CONFIG_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    // The size is stored before x264 opens; EncodeWithX264 converts exactly this width and height.
    session->width = init->encodeWidth;
    session->height = init->encodeHeight;
    if (state.mode == kNvencStandinModeX264) {
        // x264 mode handles H.264 only. An HEVC session or a failed open returns a generic error
        // and leaves the session uninitialised, so EncodePicture rejects it.
        if (IsHevc(init->encodeGUID) || !OpenX264(*session, *init)) return NV_ENC_ERR_GENERIC;
    }
    // In fake mode nothing else is set up.
    session->initialized = true;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI RegisterResource(void* encoder, NV_ENC_REGISTER_RESOURCE* reg) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status =
            Enter(state, "nvEncRegisterResource",
                  Format("%ux%u fmt=0x%X", reg->width, reg->height, reg->bufferFormat))) {
        return status;
    }
    if (!Find(state, state.sessions, encoder, "nvEncRegisterResource"))
        return NV_ENC_ERR_INVALID_PARAM;
    if (!CheckVersion(state, "nvEncRegisterResource", reg->version, NV_ENC_REGISTER_RESOURCE_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    // The registered object keeps a COM reference to the texture until UnregisterResource erases
    // it.
    auto registered = std::make_unique<Registered>();
    if (FAILED(static_cast<IUnknown*>(reg->resourceToRegister)
                   ->QueryInterface(IID_PPV_ARGS(&registered->texture)))) {
        Violation(state, "nvEncRegisterResource: not a texture");
        return NV_ENC_ERR_INVALID_PARAM;
    }
    reg->registeredResource = registered.get();
    state.registered.push_back(std::move(registered));
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnregisterResource(void* encoder, void* resource) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncUnregisterResource")) return status;
    // An unknown encoder only records a violation, and the unregister still goes ahead. An unknown
    // resource is ignored without a violation.
    Find(state, state.sessions, encoder, "nvEncUnregisterResource");
    std::erase_if(state.registered, [&](const auto& r) { return r.get() == resource; });
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI CreateBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* create) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncCreateBitstreamBuffer")) return status;
    if (!Find(state, state.sessions, encoder, "nvEncCreateBitstreamBuffer"))
        return NV_ENC_ERR_INVALID_PARAM;
    if (!CheckVersion(state, "nvEncCreateBitstreamBuffer", create->version,
                      NV_ENC_CREATE_BITSTREAM_BUFFER_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    // A new buffer starts empty with picture type P, so locking it before any encode gives size 0.
    state.bitstreams.push_back(std::make_unique<Bitstream>());
    create->bitstreamBuffer = state.bitstreams.back().get();
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyBitstreamBuffer(void* encoder, void* bitstream) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncDestroyBitstreamBuffer")) return status;
    // As with unregistering: an unknown encoder is only recorded, and an unknown buffer is
    // ignored.
    Find(state, state.sessions, encoder, "nvEncDestroyBitstreamBuffer");
    std::erase_if(state.bitstreams, [&](const auto& b) { return b.get() == bitstream; });
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI MapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* map) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncMapInputResource")) return status;
    // Here an unknown session and a wrong version both return INVALID_PARAM.
    if (!Find(state, state.sessions, encoder, "nvEncMapInputResource") ||
        !CheckVersion(state, "nvEncMapInputResource", map->version,
                      NV_ENC_MAP_INPUT_RESOURCE_VER)) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    Registered* registered =
        Find(state, state.registered, map->registeredResource, "nvEncMapInputResource");
    if (registered == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // Mapping a resource twice records a violation but still succeeds.
    if (registered->mapped) Violation(state, "nvEncMapInputResource: mapped twice");
    registered->mapped = true;
    // The mapped handle is the registered handle itself, so later calls find it in the same list.
    // The format is reported as ARGB whatever was registered.
    map->mappedResource = registered;
    map->mappedBufferFmt = NV_ENC_BUFFER_FORMAT_ARGB;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnmapInputResource(void* encoder, void* mapped) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncUnmapInputResource")) return status;
    Find(state, state.sessions, encoder, "nvEncUnmapInputResource");
    Registered* registered = Find(state, state.registered, mapped, "nvEncUnmapInputResource");
    if (registered == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // Unmapping a resource that is not mapped records a violation and still succeeds.
    if (!registered->mapped) Violation(state, "nvEncUnmapInputResource: not mapped");
    registered->mapped = false;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI EncodePicture(void* encoder, NV_ENC_PIC_PARAMS* pic) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status =
            Enter(state, "nvEncEncodePicture",
                  Format("flags=%u ts=%llu", pic->encodePicFlags,
                         static_cast<unsigned long long>(pic->inputTimeStamp)))) {
        return status;
    }
    Session* session = Find(state, state.sessions, encoder, "nvEncEncodePicture");
    // An uninitialised session returns INVALID_PARAM with no violation line.
    if (session == nullptr || !session->initialized) return NV_ENC_ERR_INVALID_PARAM;
    if (!CheckVersion(state, "nvEncEncodePicture", pic->version, NV_ENC_PIC_PARAMS_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    Registered* input = Find(state, state.registered, pic->inputBuffer, "nvEncEncodePicture input");
    Bitstream* out =
        Find(state, state.bitstreams, pic->outputBitstream, "nvEncEncodePicture output");
    if (input == nullptr || out == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // An unmapped input records a violation but is encoded anyway.
    if (!input->mapped) Violation(state, "nvEncEncodePicture: input not mapped");
    const bool forceIdr = (pic->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0;
    NVENCSTATUS status = NV_ENC_SUCCESS;
    if (state.mode == kNvencStandinModeX264) {
        status = EncodeWithX264(*session, *input, forceIdr, *out);
    } else {
        // An IDR comes on the first picture or when forced. The access unit is a four-byte start
        // code, a NAL header byte chosen by idr, and the low byte of the picture count.
        const bool idr = forceIdr || session->pictures == 0;
        out->bytes = {0,
                      0,
                      0,
                      1,
                      static_cast<uint8_t>(idr ? 0x65 : 0x41),
                      static_cast<uint8_t>(session->pictures)};
        out->pictureType = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
    }
    // Only successful encodes are counted, so after a failure or NEED_MORE_INPUT the next pts and
    // the first-frame test are unchanged.
    if (status == NV_ENC_SUCCESS) ++session->pictures;
    return status;
}

NVENCSTATUS NVENCAPI LockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* lock) {
    State& state = Shared();
    std::lock_guard guard(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncLockBitstream")) return status;
    if (!Find(state, state.sessions, encoder, "nvEncLockBitstream") ||
        !CheckVersion(state, "nvEncLockBitstream", lock->version, NV_ENC_LOCK_BITSTREAM_VER)) {
        return NV_ENC_ERR_INVALID_PARAM;
    }
    Bitstream* out = Find(state, state.bitstreams, lock->outputBitstream, "nvEncLockBitstream");
    if (out == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // The pointer goes into bytes; the next EncodePicture into this buffer overwrites them and
    // DestroyBitstreamBuffer frees them.
    out->locked = true;
    lock->bitstreamBufferPtr = out->bytes.data();
    lock->bitstreamSizeInBytes = static_cast<uint32_t>(out->bytes.size());
    lock->pictureType = out->pictureType;
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI UnlockBitstream(void* encoder, void* bitstream) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncUnlockBitstream")) return status;
    Find(state, state.sessions, encoder, "nvEncUnlockBitstream");
    Bitstream* out = Find(state, state.bitstreams, bitstream, "nvEncUnlockBitstream");
    if (out != nullptr) {
        // Unlocking a buffer that is not locked records a violation. An unknown buffer records
        // only the lookup's line, and the call still returns success.
        if (!out->locked) Violation(state, "nvEncUnlockBitstream: not locked");
        out->locked = false;
    }
    return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI DestroyEncoder(void* encoder) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    if (const NVENCSTATUS status = Enter(state, "nvEncDestroyEncoder")) return status;
    Session* session = Find(state, state.sessions, encoder, "nvEncDestroyEncoder");
    if (session == nullptr) return NV_ENC_ERR_INVALID_PARAM;
    // x264 is closed first. The leftover checks look at the shared lists, so objects left by any
    // session, not only this one, record a violation.
    CloseX264(*session);
    if (!state.registered.empty())
        Violation(state, "nvEncDestroyEncoder: resources still registered");
    if (!state.bitstreams.empty()) Violation(state, "nvEncDestroyEncoder: bitstreams still alive");
    // Erasing destroys the Session, which releases its device and staging references.
    std::erase_if(state.sessions, [&](const auto& s) { return s.get() == encoder; });
    return NV_ENC_SUCCESS;
}

// Copies the text with its NUL only when size exceeds the text length; otherwise the buffer is
// left untouched. The full length is always returned, so a caller can ask with a null buffer and
// retry with length + 1.
size_t CopyText(const std::string& text, char* buffer, size_t size) {
    if (buffer != nullptr && size > text.size()) std::memcpy(buffer, text.c_str(), text.size() + 1);
    return text.size();
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        HMODULE self = nullptr;
        // FROM_ADDRESS finds the module containing Shared, and PIN keeps that module mapped until
        // the process ends. Later FreeLibrary calls therefore never unload it, and State and the
        // runtime stay in place.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<const wchar_t*>(&Shared), &self);
    }
    return TRUE;
}

extern "C" {
// C linkage keeps each export name exactly as GetProcAddress callers spell it.
__declspec(dllexport) NVENCSTATUS NVENCAPI NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST*);
__declspec(dllexport) void QsNvencStandinReset(int mode);
__declspec(dllexport) void QsNvencStandinFailCall(const char* entry, int32_t status, int32_t count);
__declspec(dllexport) void QsNvencStandinSetArgbCodecs(int mask);
__declspec(dllexport) size_t QsNvencStandinCallLog(char* buffer, size_t size);
__declspec(dllexport) size_t QsNvencStandinViolations(char* buffer, size_t size);
}

extern "C" __declspec(dllexport) NVENCSTATUS NVENCAPI
    NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // Even creating the function list can be made to fail by injection.
    if (const NVENCSTATUS status = Enter(state, "NvEncodeAPICreateInstance")) return status;
    // A null list returns INVALID_VERSION with no violation line.
    if (list == nullptr || !CheckVersion(state, "NvEncodeAPICreateInstance", list->version,
                                         NV_ENCODE_API_FUNCTION_LIST_VER)) {
        return NV_ENC_ERR_INVALID_VERSION;
    }
    // Only these members are filled; the rest of the list stays as the caller set it.
    list->nvEncOpenEncodeSessionEx = OpenEncodeSessionEx;
    list->nvEncGetInputFormatCount = GetInputFormatCount;
    list->nvEncGetInputFormats = GetInputFormats;
    list->nvEncGetEncodePresetConfigEx = GetEncodePresetConfigEx;
    list->nvEncInitializeEncoder = InitializeEncoder;
    list->nvEncRegisterResource = RegisterResource;
    list->nvEncUnregisterResource = UnregisterResource;
    list->nvEncCreateBitstreamBuffer = CreateBitstreamBuffer;
    list->nvEncDestroyBitstreamBuffer = DestroyBitstreamBuffer;
    list->nvEncMapInputResource = MapInputResource;
    list->nvEncUnmapInputResource = UnmapInputResource;
    list->nvEncEncodePicture = EncodePicture;
    list->nvEncLockBitstream = LockBitstream;
    list->nvEncUnlockBitstream = UnlockBitstream;
    list->nvEncDestroyEncoder = DestroyEncoder;
    return NV_ENC_SUCCESS;
}

// Turns the call log on and clears the log, the violations and every injected failure. argbCodecs
// becomes H.264 only in x264 mode and H.264 plus HEVC otherwise. Sessions, registrations and
// bitstreams are kept.
extern "C" __declspec(dllexport) void QsNvencStandinReset(int mode) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    state.mode = mode;
    state.argbCodecs = mode == kNvencStandinModeX264
                           ? kNvencStandinArgbH264
                           : kNvencStandinArgbH264 | kNvencStandinArgbHevc;
    state.failures.clear();
    state.keepCallLog = true;
    state.callLog.clear();
    state.violations.clear();
}

extern "C" __declspec(dllexport) void QsNvencStandinFailCall(const char* entry, int32_t status,
                                                             int32_t count) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // Replaces any earlier failure for the same entry, which must be the name Enter logs. A count
    // of 0 or less never fires.
    state.failures[entry] = {status, count};
}

extern "C" __declspec(dllexport) void QsNvencStandinSetArgbCodecs(int mask) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // Takes effect on the next format query. A mask of 0 leaves only NV12 reported.
    state.argbCodecs = mask;
}

extern "C" __declspec(dllexport) size_t QsNvencStandinCallLog(char* buffer, size_t size) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    // The text is copied under the lock, so it never holds half a log line.
    return CopyText(state.callLog, buffer, size);
}

extern "C" __declspec(dllexport) size_t QsNvencStandinViolations(char* buffer, size_t size) {
    State& state = Shared();
    std::lock_guard lock(state.mutex);
    return CopyText(state.violations, buffer, size);
}
