// NVENC on the capture device: the captured texture is copied into one registered B8G8R8A8 input
// texture and encoded synchronously into one bitstream buffer, so each Encode returns its own
// access unit. The library is the graphics driver's, loaded at run time; nothing of it is linked.
#include <wrl/client.h>

#include "drivers/display/capture/direct3d_device_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/encoders/nvenc_session_plan.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

constexpr wchar_t kNvencLibrary[] = L"nvEncodeAPI64.dll";
// LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: never the current folder or
// PATH, so no planted copy is picked up.
constexpr DWORD kNvencLoadFlags = 0x1800;

// Initialize and NvencEntryPointPresent each take their own library reference this way; it is
// released by the destructor or by FreeLibrary.
HMODULE LoadNvencLibrary() {
    return LoadLibraryExW(kNvencLibrary, nullptr, kNvencLoadFlags);
}

// Initialize loads the library, opens a session, checks that the chosen codec accepts ARGB input,
// configures the session, and creates one registered input texture and one bitstream buffer.
// Encode needs all of these. A failed Initialize leaves whatever it created for the destructor to
// release.
class NvencEncoder final : public IFrameEncoder {
public:
    NvencEncoder(ID3D11Device* device, EncoderSink sink)
        : device_(device), sink_(std::move(sink)) {}
    ~NvencEncoder() override;

    HResult Initialize(const EncoderParams& params) override;
    HResult Encode(ID3D11Texture2D* frame, int64_t qpc) override;
    // keyframe_ is cleared only once a frame has been delivered, so a request holds until an
    // output is actually produced.
    void RequestKeyframe() override { keyframe_ = true; }
    void SetViewport(const Viewport&) override {} // the whole monitor is always encoded
    uint32_t Backend() const override { return kBackendNvenc; }
    uint32_t Codec() const override { return params_.codec; }

private:
    HResult Fail(const char* step) {
        DriverLog("[quillspring] NvencEncoder init failed: %s\n", step);
        return E_FAIL;
    }
    HResult OpenSession();
    bool InputIsArgb();
    HResult ConfigureSession();
    HResult CreateBuffers();
    HResult FailedEncode();

    ID3D11Device* device_; // borrowed: the capture loop keeps it alive
    EncoderSink sink_;
    EncoderParams params_;
    HMODULE library_ = nullptr;
    NV_ENCODE_API_FUNCTION_LIST api_{};
    void* session_ = nullptr;
    void* registered_ = nullptr;
    void* bitstream_ = nullptr;
    NvGuid encodeGuid_ = NV_ENC_CODEC_H264_GUID;
    ComPtr<ID3D11DeviceContext> context_;
    ComPtr<ID3D11Texture2D> input_;
    // Starts true, so the first delivered frame is forced to be a key frame; Initialize sets it
    // again.
    bool keyframe_ = true;
    uint64_t frameCounter_ = 0;
};

// The registration and the bitstream buffer belong to the session, and every api_ function lives
// in the library, so all of them are released before FreeLibrary.
NvencEncoder::~NvencEncoder() {
    if (session_ != nullptr) {
        if (registered_ != nullptr) api_.nvEncUnregisterResource(session_, registered_);
        if (bitstream_ != nullptr) api_.nvEncDestroyBitstreamBuffer(session_, bitstream_);
        api_.nvEncDestroyEncoder(session_);
    }
    if (library_ != nullptr) FreeLibrary(library_);
    input_.Reset();
    context_.Reset();
}

HResult NvencEncoder::Initialize(const EncoderParams& params) {
    params_ = params;
    // params_ is stored even when the arguments are rejected, so Codec still reports the requested
    // codec.
    if (device_ == nullptr || params.width == 0 || params.height == 0) return E_INVALIDARG;
    context_.Reset();
    device_->GetImmediateContext(&context_);

    library_ = LoadNvencLibrary();
    if (library_ == nullptr) return Fail("LoadLibrary nvEncodeAPI64.dll");
    // The address goes through void* on its way from FARPROC to the typed function pointer.
    const auto createInstance = reinterpret_cast<PNVENCODEAPICREATEINSTANCE>(
        reinterpret_cast<void*>(GetProcAddress(library_, kNvEncodeApiCreateInstanceName)));
    if (createInstance == nullptr) return Fail("no NvEncodeAPICreateInstance");
    // The function list must carry its version before CreateInstance fills it in.
    api_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    if (createInstance(&api_) != NV_ENC_SUCCESS) return Fail("CreateInstance");

    if (const HResult hr = OpenSession(); FAILED(hr)) return hr;
    // The codec GUID is chosen after the session opens and before the input-format check, which
    // queries formats for that GUID.
    encodeGuid_ = NvencCodecGuid(params.codec);
    if (!InputIsArgb()) return Fail("ARGB input unsupported");
    if (const HResult hr = ConfigureSession(); FAILED(hr)) return hr;
    if (const HResult hr = CreateBuffers(); FAILED(hr)) return hr;
    keyframe_ = true;
    frameCounter_ = 0;
    return S_OK;
}

HResult NvencEncoder::OpenSession() {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
    open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    open.deviceType = NV_ENC_DEVICE_TYPE_DIRECTX;
    open.device = device_;
    open.apiVersion = NVENCAPI_VERSION;
    // A missing entry point is treated like a failed open. session_ is reset so that the
    // destructor never destroys a session that was not opened.
    if (api_.nvEncOpenEncodeSessionEx == nullptr ||
        api_.nvEncOpenEncodeSessionEx(&open, &session_) != NV_ENC_SUCCESS) {
        session_ = nullptr;
        return Fail("OpenEncodeSessionEx");
    }
    return S_OK;
}

bool NvencEncoder::InputIsArgb() {
    uint32_t count = 0;
    // A failed count, or a count of zero, means ARGB input is treated as unsupported.
    if (api_.nvEncGetInputFormatCount(session_, encodeGuid_, &count) != NV_ENC_SUCCESS ||
        count == 0) {
        return false;
    }
    std::vector<uint32_t> formats(count);
    uint32_t returned = 0;
    if (api_.nvEncGetInputFormats(session_, encodeGuid_, formats.data(), count, &returned) !=
        NV_ENC_SUCCESS) {
        return false;
    }
    // The resize is clamped to count, so an over-large returned value cannot read past the vector.
    formats.resize(std::min(returned, count));
    return std::find(formats.begin(), formats.end(), NV_ENC_BUFFER_FORMAT_ARGB) != formats.end();
}

HResult NvencEncoder::ConfigureSession() {
    auto preset = std::make_unique<NV_ENC_PRESET_CONFIG>();
    preset->version = NV_ENC_PRESET_CONFIG_VER;
    preset->presetCfg.version = NV_ENC_CONFIG_VER;
    if (api_.nvEncGetEncodePresetConfigEx(session_, encodeGuid_, NV_ENC_PRESET_P3_GUID,
                                          NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY,
                                          preset.get()) != NV_ENC_SUCCESS) {
        return Fail("GetEncodePresetConfigEx");
    }
    // Starts from the preset's configuration and overrides the stream settings from params_. init
    // points at config, which stays alive until this function returns.
    auto config = std::make_unique<NV_ENC_CONFIG>(preset->presetCfg);
    ApplyNvencStreamConfig(*config, params_);
    NV_ENC_INITIALIZE_PARAMS init = MakeNvencInitializeParams(params_, config.get());
    if (api_.nvEncInitializeEncoder(session_, &init) != NV_ENC_SUCCESS) {
        return Fail("InitializeEncoder");
    }
    LogNvencSession(params_, init);
    return S_OK;
}

HResult NvencEncoder::CreateBuffers() {
    // The input texture has the stream's size and format, and the CopyResource in Encode requires
    // every captured frame to match both.
    const D3D11_TEXTURE2D_DESC desc = Texture2DDesc(
        params_.width, params_.height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_RENDER_TARGET);
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, &input_))) {
        return Fail("CreateTexture2D(input)");
    }

    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_DIRECTX;
    reg.width = params_.width;
    reg.height = params_.height;
    reg.pitch = 0;
    reg.subResourceIndex = 0;
    reg.resourceToRegister = input_.Get();
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_ARGB;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    if (api_.nvEncRegisterResource(session_, &reg) != NV_ENC_SUCCESS) {
        return Fail("RegisterResource");
    }
    // Stored only after a successful registration, so the destructor unregisters only a resource
    // that was actually registered.
    registered_ = reg.registeredResource;

    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (api_.nvEncCreateBitstreamBuffer(session_, &create) != NV_ENC_SUCCESS) {
        return Fail("CreateBitstreamBuffer");
    }
    bitstream_ = create.bitstreamBuffer;
    return S_OK;
}

HResult NvencEncoder::Encode(ID3D11Texture2D* frame, int64_t qpc) {
    if (session_ == nullptr || frame == nullptr) return E_FAIL;
    context_->CopyResource(input_.Get(), frame);

    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered_;
    if (api_.nvEncMapInputResource(session_, &map) != NV_ENC_SUCCESS) return FailedEncode();

    NV_ENC_PIC_PARAMS pic =
        MakeNvencPictureParams(params_, keyframe_, frameCounter_, map.mappedResource, bitstream_);
    const NVENCSTATUS status = api_.nvEncEncodePicture(session_, &pic);
    // Unmapped straight after encoding, whatever the status, so a failed picture never leaves the
    // input mapped.
    api_.nvEncUnmapInputResource(session_, map.mappedResource);
    // When no output is ready yet nothing is delivered, and neither keyframe_ nor frameCounter_
    // changes, so the next frame is still forced to a key frame if this one was.
    if (status == NV_ENC_ERR_NEED_MORE_INPUT) return S_OK;
    if (status != NV_ENC_SUCCESS) return FailedEncode();

    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = bitstream_;
    if (api_.nvEncLockBitstream(session_, &lock) != NV_ENC_SUCCESS) return FailedEncode();
    EncodedFrame encoded;
    const auto* bytes = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    if (bytes != nullptr) encoded.data.assign(bytes, bytes + lock.bitstreamSizeInBytes);
    encoded.timestamp = qpc;
    encoded.keyframe = NvencOutputIsKeyframe(keyframe_, lock.pictureType);
    // Unlocked before the sink runs; encoded owns a copy of the bytes, so the sink never touches
    // the locked buffer.
    api_.nvEncUnlockBitstream(session_, bitstream_);
    if (sink_) sink_(encoded);
    keyframe_ = false;
    ++frameCounter_;
    return S_OK;
}

HResult NvencEncoder::FailedEncode() {
    // Applies the same mapping as DeviceRemovedOr, but asks the device directly.
    return device_->GetDeviceRemovedReason() != S_OK ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
}

} // namespace

std::unique_ptr<IFrameEncoder> MakeNvencEncoder(ID3D11Device* device, EncoderSink sink) {
    return std::make_unique<NvencEncoder>(device, std::move(sink));
}

bool NvencEntryPointPresent() {
    // Probes with its own library reference and frees it at once, without opening a session.
    const HMODULE library = LoadNvencLibrary();
    if (library == nullptr) return false;
    const bool present = GetProcAddress(library, kNvEncodeApiCreateInstanceName) != nullptr;
    FreeLibrary(library);
    return present;
}

} // namespace quillspring
