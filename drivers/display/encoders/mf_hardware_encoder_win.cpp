// Any vendor's hardware encoder transform through Media Foundation. The GPU converts each frame
// into one of eight NV12 textures, used in turn, which the transform reads through a DXGI surface
// buffer without a copy; the transform is asynchronous and its events drive a QsvAsyncPump.
#include <windows.h>

#include <d3d10.h>
#include <d3d11.h>
#include <dxgi.h>

#include <array>
#include <cstring>
#include <wrl/client.h>

#include "common/com_ref_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/encoders/mf_support_win.h"
#include "drivers/display/encoders/qsv_async_pump_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Not in mingw's headers.
const GUID kMftEnumAdapterLuid = {
    0x1D39518C, 0xE220, 0x4DA8, {0xA0, 0x7F, 0xBA, 0x17, 0x25, 0x52, 0xD6, 0xB1}};
// Attribute key under which each enumerated activation object exposes its hardware vendor string;
// ActivateEnumerated compares it with HardwareVendorString.
const GUID kMftEnumHardwareVendorId = {
    0x3AECB0CC, 0x035B, 0x4BCC, {0x81, 0x85, 0x2B, 0x8D, 0x55, 0x1E, 0xF3, 0xAF}};
using MFTEnum2Function = HRESULT(WINAPI*)(GUID category, UINT32 flags,
                                          const MFT_REGISTER_TYPE_INFO* inputType,
                                          const MFT_REGISTER_TYPE_INFO* outputType,
                                          IMFAttributes* attributes, IMFActivate*** activates,
                                          UINT32* count);

// NV12 targets are used in turn by framesSubmitted_ % 8, so a texture is written again only eight
// submissions later.
constexpr size_t kRingSize = 8;
// Time limit passed to the pump's StopAndDrain when the transform is torn down.
constexpr DWORD kDrainWaitMs = 300;
// Profile values given to SetEncoderMediaTypes, picked by codec.
constexpr uint32_t kH264HighProfile = 100;
constexpr uint32_t kHevcMainProfile = 1;

// A hardware encoder's adapter is the likeliest to lack video support, so its log line says so.
const char* HardwareStepName(Nv12Converter::Step step) {
    return step == Nv12Converter::Step::VideoDevice
               ? "no ID3D11VideoDevice (device lacks VIDEO_SUPPORT?)"
               : VideoProcessorStepName(step);
}

// Casts for the %08lX log format.
unsigned long Hex(HRESULT hr) {
    return static_cast<unsigned long>(hr);
}

// Releases an enumeration's activation objects and its array.
struct ActivateList {
    // Filled by MFTEnumEx or MFTEnum2; the destructor releases each activation object and then
    // frees the array with CoTaskMemFree.
    IMFActivate** items = nullptr;
    UINT32 count = 0;
    ~ActivateList() {
        for (UINT32 i = 0; i < count; ++i) items[i]->Release();
        CoTaskMemFree(items);
    }
};

// Hardware Media Foundation backend: Initialize starts Media Foundation, shares the device through
// a DXGI device manager, builds the NV12 ring and sets up an asynchronous transform with its pump;
// Encode converts, wraps and submits each frame, rebuilding the transform after repeated rejects
// or for HEVC key frame requests.
class MfQuickSyncEncoder final : public MediaFoundationEncoderBase {
public:
    MfQuickSyncEncoder(ID3D11Device* device, EncoderSink sink, const EncoderBackendSeams& seams)
        : MediaFoundationEncoderBase("MfQuickSyncEncoder", device, std::move(sink), seams),
          vendorId_(seams.vendorId) {
        // Without a vendorId function from the seams, the device's adapter is queried on each
        // call.
        if (!vendorId_) vendorId_ = [device] { return GetAdapterVendorId(device); };
    }
    ~MfQuickSyncEncoder() override;

    HResult Initialize(const EncoderParams& params) override;
    HResult Encode(ID3D11Texture2D* frame, int64_t qpc) override;
    // Only sets a flag; the next Encode decides what the request means for the codec.
    void RequestKeyframe() override { keyframeRequested_ = true; }
    uint32_t Backend() const override { return kBackendMediaFoundationHardware; }

private:
    // Used only in log lines.
    const char* CodecName() const { return params_.codec == kCodecHevc ? "HEVC" : "H.264"; }
    HResult CreateVideoResources();
    HResult SetUpTransform();
    HResult FindHardwareEncoderMft();
    bool ActivateEnumerated(ActivateList& list);
    HResult CreateKnownTransform();
    HResult Rebuild();
    void TearDownTransform();
    HRESULT WrapRingTexture(ID3D11Texture2D* texture, ComPtr<IMFSample>& sample);
    void WriteDiagnostics();

    std::function<uint32_t()> vendorId_;
    std::array<ComPtr<ID3D11Texture2D>, kRingSize> ring_;
    MediaFoundationUse mediaFoundation_;
    ComPtr<IMFDXGIDeviceManager> deviceManager_;
    // Token from MFCreateDXGIDeviceManager that ResetDevice requires.
    UINT resetToken_ = 0;
    ComPtr<IMFTransform> transform_;
    ComPtr<IMFMediaEventGenerator> events_;
    ComPtr<ICodecAPI> codecApi_;
    DWORD inputId_ = 0;
    DWORD outputId_ = 0;
    // Set only when the transform reports MF_TRANSFORM_ASYNC and accepts the unlock;
    // TearDownTransform clears it.
    bool asyncUnlocked_ = false;
    // Tells the pump whether the transform supplies its own output samples.
    bool providesSamples_ = false;
    ComPtr<QsvAsyncPump> pump_; // the encoder's reference; the event queue holds its own
    // True after each Initialize and Rebuild, so the first sample of a new transform asks for a
    // key frame.
    bool forceKeyFrame_ = true;
    bool keyframeRequested_ = false;
    // Clamped at kQsvFramesSinceBuildCap, the only value it is compared against.
    uint32_t framesSinceBuild_ = 0;
    // Chooses the ring slot and the sample time; Rebuild does not reset it, so sample times keep
    // rising across rebuilds.
    uint64_t framesSubmitted_ = 0;
    // 0 means no diagnostic interval has started yet.
    uint64_t lastDiagnosticTick_ = 0;
};

// The transform and pump are torn down before the device manager and the ring textures they read
// are released, and Media Foundation is stopped only after that.
MfQuickSyncEncoder::~MfQuickSyncEncoder() {
    TearDownTransform();
    deviceManager_.Reset();
    for (auto& texture : ring_) texture.Reset();
    converter_.reset();
    mediaFoundation_.Stop();
    context_.Reset();
}

HResult MfQuickSyncEncoder::Initialize(const EncoderParams& params) {
    params_ = params;
    // Returns without logging, unlike the later failures, which go through Fail.
    if (device_ == nullptr || params.width == 0 || params.height == 0) return E_INVALIDARG;
    if (params.codec != kCodecH264 && params.codec != kCodecHevc) {
        return Fail("QSV backend: unsupported codec");
    }
    device_->GetImmediateContext(&context_);
    // For example, 60/1 gives 166666, the duration and step of every sample time.
    frameDuration_ = FrameDuration100ns(params.fpsNum, params.fpsDen);

    // The pump's work-queue threads reach the device through the transform.
    ComPtr<ID3D10Multithread> multithread;
    // A failed query is ignored, and setup continues without multithread protection.
    if (SUCCEEDED(device_->QueryInterface(IID_PPV_ARGS(&multithread)))) {
        multithread->SetMultithreadProtected(TRUE);
    }
    const char* step = nullptr;
    if (FAILED(mediaFoundation_.Start(step))) return Fail(step);
    if (FAILED(MFCreateDXGIDeviceManager(&resetToken_, &deviceManager_))) {
        return Fail("MFCreateDXGIDeviceManager");
    }
    // The manager must hold the device before SetUpTransform sends it to the transform.
    if (FAILED(deviceManager_->ResetDevice(device_, resetToken_))) {
        return Fail("DeviceManager::ResetDevice");
    }
    // Video resources come before the transform; a failure returns at once and the destructor
    // releases whatever was built.
    if (const HResult hr = CreateVideoResources(); FAILED(hr)) return hr;
    if (const HResult hr = SetUpTransform(); FAILED(hr)) return hr;

    // Counters start fresh for a new stream, so the first sample is a forced key frame at time 0.
    forceKeyFrame_ = true;
    framesSinceBuild_ = 0;
    framesSubmitted_ = 0;
    // Logs 60 and 1 for zero rates, the same substitutions FrameDuration100ns makes.
    DriverLog("[quillspring] QSV encoder up: %ux%u @ %u/%u fps, %u bps, codec=%s\n", params.width,
              params.height, params.fpsNum != 0 ? params.fpsNum : 60,
              params.fpsDen != 0 ? params.fpsDen : 1, params.bitrateBps,
              params.codec == kCodecHevc ? "HEVC" : "H264");
    return S_OK;
}

HResult MfQuickSyncEncoder::CreateVideoResources() {
    Nv12Converter::Step failed{};
    // HardwareStepName singles out a missing video device as the likely failure on this adapter.
    if (FAILED(converter_->Initialize(device_, params_.width, params_.height, failed))) {
        return Fail(HardwareStepName(failed));
    }
    // All eight NV12 targets are created up front; any failure aborts Initialize.
    for (auto& texture : ring_) {
        if (FAILED(converter_->CreateTarget(texture))) return Fail("CreateTexture2D(NV12)");
    }
    return S_OK;
}

HResult MfQuickSyncEncoder::SetUpTransform() {
    // Leaves transform_ set on success or returns the Fail result.
    if (const HRESULT hr = FindHardwareEncoderMft(); FAILED(hr)) return hr;

    ComPtr<IMFAttributes> attributes;
    // A transform without attributes or without the async flag leaves asyncUnlocked_ false and is
    // refused on the next line, because only an async transform emits the events the pump needs.
    if (SUCCEEDED(transform_->GetAttributes(&attributes)) &&
        MFGetAttributeUINT32(attributes.Get(), MF_TRANSFORM_ASYNC, 0) != 0) {
        if (FAILED(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1))) {
            return Fail("MF_TRANSFORM_ASYNC_UNLOCK");
        }
        asyncUnlocked_ = true;
    }
    if (!asyncUnlocked_) return Fail("QSV MFT is not async (cannot drive event pump)");
    if (FAILED(transform_.As(&events_))) return Fail("no IMFMediaEventGenerator on async MFT");
    GetSingleStreamIds(transform_.Get(), inputId_, outputId_);
    // Passes the DXGI device manager so the transform can read the NV12 textures as DXGI surfaces.
    if (FAILED(transform_->ProcessMessage(MFT_MESSAGE_SET_D3D_MANAGER,
                                          reinterpret_cast<ULONG_PTR>(deviceManager_.Get())))) {
        return Fail("SET_D3D_MANAGER");
    }
    const bool hevc = params_.codec == kCodecHevc;
    const char* step = nullptr;
    if (FAILED(SetEncoderMediaTypes(transform_.Get(), inputId_, outputId_,
                                    hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264,
                                    hevc ? kHevcMainProfile : kH264HighProfile, params_, step))) {
        return Fail(step);
    }
    // ICodecAPI is optional, and the plan's results are only logged, so settings never fail the
    // setup.
    if (SUCCEEDED(transform_.As(&codecApi_))) {
        ApplyQsvCodecApiPlan(params_, [this](const CodecValue& value) -> HResult {
            return SetCodecValue(codecApi_.Get(), value);
        });
    }
    MFT_OUTPUT_STREAM_INFO info{};
    // The result is ignored; on failure info stays zeroed, which means no sample flags and the
    // fallback size.
    transform_->GetOutputStreamInfo(outputId_, &info);
    providesSamples_ = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                        MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // When the transform reports no size, width × height is used: 2073600 bytes for 1920 × 1080.
    const DWORD bufferSize = info.cbSize != 0 ? info.cbSize : params_.width * params_.height;
    // Results are ignored; streaming is announced before the pump starts taking events.
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

    QsvPumpConfig config{transform_, events_,          codecApi_,
                         sink_,      providesSamples_, bufferSize,
                         inputId_,   outputId_,        params_.bitrateBps};
    // AdoptRef takes the new object's first reference, and nothrow makes an allocation failure a
    // Fail rather than an exception.
    pump_ = AdoptRef(new (std::nothrow) QsvAsyncPump(std::move(config)));
    if (!pump_) return Fail("alloc QsvAsyncPump");
    pump_->Start();
    return S_OK;
}

HResult MfQuickSyncEncoder::FindHardwareEncoderMft() {
    const bool hevc = params_.codec == kCodecHevc;
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video,
                                        hevc ? MFVideoFormat_HEVC : MFVideoFormat_H264};
    // Hardware transforms only, sorted and filtered by Media Foundation; no input type constrains
    // the search.
    const UINT32 flags = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER;
    ActivateList list;
    HRESULT hr =
        MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, &list.items, &list.count);
    DriverLog("[quillspring] HW encoder lookup %s: MFTEnumEx hr=0x%08lX count=%u\n", CodecName(),
              Hex(hr), SUCCEEDED(hr) ? list.count : 0u);

    // When MFTEnumEx finds nothing, MFTEnum2 is looked up at run time in the loaded mfplat.dll and
    // asked for encoders on this device's adapter LUID; if any step fails, hr stays E_NOTIMPL and
    // the log shows that.
    if (list.count == 0) {
        LUID luid{};
        hr = E_NOTIMPL;
        const HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
        const auto enum2 = mfplat == nullptr
                               ? nullptr
                               : reinterpret_cast<MFTEnum2Function>(
                                     reinterpret_cast<void*>(GetProcAddress(mfplat, "MFTEnum2")));
        ComPtr<IDXGIDevice> dxgiDevice;
        ComPtr<IDXGIAdapter> adapter;
        DXGI_ADAPTER_DESC desc{};
        ComPtr<IMFAttributes> attributes;
        if (enum2 != nullptr && SUCCEEDED(device_->QueryInterface(IID_PPV_ARGS(&dxgiDevice))) &&
            SUCCEEDED(dxgiDevice->GetAdapter(&adapter)) && SUCCEEDED(adapter->GetDesc(&desc)) &&
            SUCCEEDED(MFCreateAttributes(&attributes, 1))) {
            luid = desc.AdapterLuid;
            attributes->SetBlob(kMftEnumAdapterLuid, reinterpret_cast<const UINT8*>(&luid),
                                sizeof luid);
            hr = enum2(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, attributes.Get(),
                       &list.items, &list.count);
        }
        // The LUID prints as zeros when the adapter query was not reached.
        DriverLog("[quillspring] HW encoder lookup %s: MFTEnum2(luid %08lX:%08lX) hr=0x%08lX "
                  "count=%u\n",
                  CodecName(), static_cast<unsigned long>(luid.HighPart),
                  static_cast<unsigned long>(luid.LowPart), Hex(hr),
                  SUCCEEDED(hr) ? list.count : 0u);
    }
    // An activation failure falls through to the known class table, as does an empty enumeration.
    if (list.count > 0 && ActivateEnumerated(list)) return S_OK;
    return CreateKnownTransform();
}

bool MfQuickSyncEncoder::ActivateEnumerated(ActivateList& list) {
    const std::wstring vendor = HardwareVendorString(vendorId_());
    // Defaults to the first candidate in enumeration order when none reports this adapter's
    // vendor.
    UINT32 pick = 0;
    for (UINT32 i = 0; i < list.count; ++i) {
        // A vendor string longer than 64 wide characters fails GetString, and that candidate is
        // skipped.
        wchar_t text[64] = {};
        UINT32 length = 0;
        if (SUCCEEDED(list.items[i]->GetString(kMftEnumHardwareVendorId, text, 64, &length)) &&
            SameVendorString(text, vendor)) {
            pick = i;
            break;
        }
    }
    DriverLog("[quillspring] HW encoder MFT: %u candidate(s), using #%u for %ls\n", list.count,
              pick, vendor.c_str());
    // Only the picked candidate is activated; failure returns false to the caller.
    const HRESULT hr = list.items[pick]->ActivateObject(IID_PPV_ARGS(&transform_));
    if (SUCCEEDED(hr)) return true;
    DriverLog("[quillspring] HW encoder lookup %s: ActivateObject hr=0x%08lX\n", CodecName(),
              Hex(hr));
    return false;
}

HResult MfQuickSyncEncoder::CreateKnownTransform() {
    // The table is keyed by vendor and codec; a vendor without an entry goes straight to Fail.
    if (const auto known = KnownHardwareEncoderClass(vendorId_(), params_.codec)) {
        GUID clsid;
        static_assert(sizeof clsid == sizeof known->clsid);
        // Guid and GUID are the same size, as asserted, so the bytes are copied as they are.
        std::memcpy(&clsid, &known->clsid, sizeof clsid);
        const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&transform_));
        DriverLog("[quillspring] HW encoder lookup %s: CoCreateInstance(%s) hr=0x%08lX\n",
                  CodecName(), known->name, Hex(hr));
        if (SUCCEEDED(hr)) return S_OK;
    }
    return Fail(params_.codec == kCodecHevc ? "no hardware HEVC encoder MFT"
                                            : "no hardware H.264 encoder MFT");
}

void MfQuickSyncEncoder::TearDownTransform() {
    // The pump is stopped and drained, for up to 300 ms, before the end-of-stream, end-streaming
    // and flush messages reach the transform.
    if (pump_) pump_->StopAndDrain(kDrainWaitMs);
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    }
    // Safe to call when nothing is built, since each step checks first or resets an empty pointer;
    // asyncUnlocked_ is cleared so the next setup checks again.
    pump_.Reset();
    codecApi_.Reset();
    events_.Reset();
    transform_.Reset();
    asyncUnlocked_ = false;
}

// Replaces only the transform and pump; Media Foundation, the device manager, the converter and
// the ring stay.
HResult MfQuickSyncEncoder::Rebuild() {
    TearDownTransform();
    if (const HResult hr = SetUpTransform(); FAILED(hr)) {
        TearDownTransform();
        // A partial setup is torn down, and DXGI_ERROR_DEVICE_RESET makes the capture loop drop
        // this encoder and build a new one.
        return DXGI_ERROR_DEVICE_RESET;
    }
    // The new transform's first sample is forced as a key frame, and the HEVC ignore window
    // restarts.
    forceKeyFrame_ = true;
    framesSinceBuild_ = 0;
    DriverLog("[quillspring] QSV encoder MFT rebuilt\n");
    return S_OK;
}

HRESULT MfQuickSyncEncoder::WrapRingTexture(ID3D11Texture2D* texture, ComPtr<IMFSample>& sample) {
    ComPtr<IMFMediaBuffer> buffer;
    // Wraps subresource 0 of the texture without a copy; FALSE marks it as not bottom-up.
    HRESULT hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture, 0, FALSE, &buffer);
    if (FAILED(hr)) return hr;
    ComPtr<IMF2DBuffer> buffer2d;
    DWORD length = 0;
    // The current length is set to the contiguous length only when the 2D interface and the length
    // are available.
    if (SUCCEEDED(buffer.As(&buffer2d)) && SUCCEEDED(buffer2d->GetContiguousLength(&length))) {
        buffer->SetCurrentLength(length);
    }
    hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.Get());
    if (SUCCEEDED(hr)) {
        // Media Foundation time is frame index × duration, so frame 3 at 60/1 gets 499998; the
        // capture time travels separately as qpc.
        hr = sample->SetSampleTime(static_cast<LONGLONG>(framesSubmitted_) * frameDuration_);
    }
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(frameDuration_);
    return hr;
}

HResult MfQuickSyncEncoder::Encode(ID3D11Texture2D* frame, int64_t qpc) {
    if (!transform_ || !pump_ || frame == nullptr) return E_FAIL;
    // The ninth frame, index 8, reuses slot 0.
    ID3D11Texture2D* target = ring_[framesSubmitted_ % kRingSize].Get();
    HRESULT hr =
        converter_->Convert(frame, SourceCropFor(viewport_, params_.width, params_.height), target);
    if (FAILED(hr)) return DeviceRemovedOr(removedReason_, hr);
    ComPtr<IMFSample> sample;
    hr = WrapRingTexture(target, sample);
    if (FAILED(hr)) return DeviceRemovedOr(removedReason_, hr);

    const QsvPumpStats& stats = pump_->Stats();
    // The rebuild happens before this frame is submitted, so the frame goes to the new transform.
    if (QsvRebuildAfterRejects(stats.inFail.load())) {
        DriverLog("[quillspring] QSV MFT rejected %u inputs in a row (hr=0x%08lX) -> rebuilding "
                  "it\n",
                  stats.inFail.load(), static_cast<unsigned long>(stats.lastHr.load()));
        // A failed rebuild returns DXGI_ERROR_DEVICE_RESET and this frame is not submitted.
        if (const HResult rebuilt = Rebuild(); FAILED(rebuilt)) return rebuilt;
    }
    if (keyframeRequested_) {
        // Cleared before acting, so a failed rebuild is not retried for the same request.
        keyframeRequested_ = false;
        switch (QsvKeyframeRequestAction(params_.codec, framesSinceBuild_)) {
        case QsvKeyframeAction::ForceKeyFrame:
            forceKeyFrame_ = true;
            break;
        // Rebuild sets forceKeyFrame_, so the new transform starts with a key frame.
        case QsvKeyframeAction::Rebuild:
            DriverLog("[quillspring] QSV HEVC keyframe request -> rebuilding the MFT\n");
            if (const HResult rebuilt = Rebuild(); FAILED(rebuilt)) return rebuilt;
            break;
        case QsvKeyframeAction::Ignore:
            break;
        }
    }
    // Read and clear, so a forced key frame goes with one sample only.
    const bool force = forceKeyFrame_;
    forceKeyFrame_ = false;
    pump_->Submit(std::move(sample), qpc, force);
    ++framesSubmitted_;
    // Stops at the cap of 4, where an HEVC request turns into a rebuild.
    framesSinceBuild_ = std::min(framesSinceBuild_ + 1, kQsvFramesSinceBuildCap);
    WriteDiagnostics();
    return S_OK;
}

void MfQuickSyncEncoder::WriteDiagnostics() {
    const uint64_t now = GetTickCount64();
    // The first call only starts the interval; after that, at most one line per 1000 ms.
    if (lastDiagnosticTick_ == 0) {
        lastDiagnosticTick_ = now;
        return;
    }
    if (now - lastDiagnosticTick_ < 1000) return;
    lastDiagnosticTick_ = now;
    const QsvPumpStats& s = pump_->Stats();
    DriverLog("[quillspring][diag] qsv: needIn=%llu haveOut=%llu procIn=%llu procOutOk=%llu "
              "drop=%llu inFail=%u lastHr=0x%08lX\n",
              static_cast<unsigned long long>(s.needIn.load()),
              static_cast<unsigned long long>(s.haveOut.load()),
              static_cast<unsigned long long>(s.procIn.load()),
              static_cast<unsigned long long>(s.procOutOk.load()),
              static_cast<unsigned long long>(s.drop.load()), s.inFail.load(),
              static_cast<unsigned long>(s.lastHr.load()));
}

} // namespace

// Builds the object only; no device or Media Foundation work happens until Initialize.
std::unique_ptr<IFrameEncoder> MakeMfQuickSyncEncoder(ID3D11Device* device, EncoderSink sink,
                                                      const EncoderBackendSeams& seams) {
    return std::make_unique<MfQuickSyncEncoder>(device, std::move(sink), seams);
}

} // namespace quillspring
