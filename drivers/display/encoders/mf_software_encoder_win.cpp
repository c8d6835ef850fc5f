// The software H.264 encoder, the last resort on every adapter: the GPU converts each frame to
// NV12, one staging texture reads it back into one reused input buffer, and Windows' synchronous
// H.264 transform encodes it; the access unit is drained right after each input.
#include <windows.h>

#include <d3d11.h>

#include <wrl/client.h>

#include "common/com_ref_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/encoders/mf_support_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// H.264 profile value passed to SetEncoderMediaTypes for this backend; the hardware test expects
// 100 for H.264 instead.
constexpr uint32_t kH264MainProfile = 77;

// Runs fully synchronously on the caller's thread: conversion, readback, input and output all
// happen within Encode. The base class supplies the device, context, converter, sink, params and
// Fail.
class MfSoftwareH264Encoder final : public MediaFoundationEncoderBase {
public:
    MfSoftwareH264Encoder(ID3D11Device* device, EncoderSink sink, const EncoderBackendSeams& seams)
        : MediaFoundationEncoderBase("MfSoftwareH264Encoder", device, std::move(sink), seams) {}
    ~MfSoftwareH264Encoder() override;

    HResult Initialize(const EncoderParams& params) override;
    HResult Encode(ID3D11Texture2D* frame, int64_t qpc) override;
    // The request stays set until an input is accepted, so a failed Encode keeps it for the next
    // frame.
    void RequestKeyframe() override { keyframe_ = true; }
    uint32_t Backend() const override { return kBackendMediaFoundationSoftware; }

private:
    HResult CreateVideoResources();
    HResult CreateTransform();
    HResult CreateOutputSample();
    HRESULT ReadBackInto(ComPtr<IMFSample>& sample);
    void Drain(int64_t qpc);
    void WriteDiagnostics();

    // The converter's NV12 target; staging_ is its CPU-readable copy.
    ComPtr<ID3D11Texture2D> nv12_;
    ComPtr<ID3D11Texture2D> staging_;
    // One buffer sized for a full NV12 frame, reused by every frame's sample.
    ComPtr<IMFMediaBuffer> input_;
    uint32_t inputSize_ = 0;
    MediaFoundationUse mediaFoundation_;
    ComPtr<IMFTransform> transform_;
    ComPtr<ICodecAPI> codecApi_;
    DWORD inputId_ = 0;
    DWORD outputId_ = 0;
    // One output sample and buffer, reused by every ProcessOutput call.
    ComPtr<IMFSample> outputSample_;
    ComPtr<IMFMediaBuffer> outputBuffer_;
    // Starts true, so the first frame is always forced to be a key frame.
    bool keyframe_ = true;
    // Counts accepted inputs; sample times are derived from it, not from qpc.
    uint64_t inputsAccepted_ = 0;
    uint64_t drainPasses_ = 0;
    uint64_t outputSamples_ = 0;
    uint64_t lastDiagnosticTick_ = 0;
};

// Ends the stream and flushes before releasing anything. COM objects are released before
// mediaFoundation_.Stop, and D3D resources after it.
MfSoftwareH264Encoder::~MfSoftwareH264Encoder() {
    if (transform_) {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
    }
    codecApi_.Reset();
    transform_.Reset();
    outputSample_.Reset();
    outputBuffer_.Reset();
    input_.Reset();
    mediaFoundation_.Stop();
    staging_.Reset();
    nv12_.Reset();
    converter_.reset();
    context_.Reset();
}

HResult MfSoftwareH264Encoder::Initialize(const EncoderParams& params) {
    params_ = params;
    // Returns E_INVALIDARG without logging for a missing device or a zero size; any other codec
    // fails with a logged reason.
    if (device_ == nullptr || params.width == 0 || params.height == 0) return E_INVALIDARG;
    if (params.codec != kCodecH264) return Fail("software backend is H.264-only");
    device_->GetImmediateContext(&context_);
    frameDuration_ = FrameDuration100ns(params.fpsNum, params.fpsDen);

    const char* step = nullptr;
    // Media Foundation must be started before any buffer or transform is created. The streaming
    // messages are sent only after every resource exists.
    if (FAILED(mediaFoundation_.Start(step))) return Fail(step);
    if (const HResult hr = CreateVideoResources(); FAILED(hr)) return hr;
    if (const HResult hr = CreateTransform(); FAILED(hr)) return hr;
    if (const HResult hr = CreateOutputSample(); FAILED(hr)) return hr;
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

    keyframe_ = true;
    inputsAccepted_ = 0;
    // The 60/1 substitution applies to the log text only.
    DriverLog("[quillspring] SW H.264 encoder up: %ux%u @ %u/%u fps, %u bps\n", params.width,
              params.height, params.fpsNum != 0 ? params.fpsNum : 60,
              params.fpsDen != 0 ? params.fpsDen : 1, params.bitrateBps);
    return S_OK;
}

HResult MfSoftwareH264Encoder::CreateVideoResources() {
    Nv12Converter::Step failed{};
    // The converter reports which step failed, and that step's name becomes the logged reason.
    if (FAILED(converter_->Initialize(device_, params_.width, params_.height, failed))) {
        return Fail(VideoProcessorStepName(failed));
    }
    if (FAILED(converter_->CreateTarget(nv12_))) return Fail("CreateTexture2D(NV12)");
    // The staging texture copies the NV12 texture's description with bind flags removed and CPU
    // read access added, so CopyResource into it can be mapped.
    D3D11_TEXTURE2D_DESC desc{};
    nv12_->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    if (FAILED(device_->CreateTexture2D(&desc, nullptr, &staging_))) {
        return Fail("CreateTexture2D(NV12 staging)");
    }
    inputSize_ = Nv12FrameSize(params_.width, params_.height);
    if (FAILED(MFCreateMemoryBuffer(inputSize_, &input_)))
        return Fail("MFCreateMemoryBuffer(input)");
    return S_OK;
}

HResult MfSoftwareH264Encoder::CreateTransform() {
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    // Only synchronous encoders, including locally registered ones, are enumerated in sorted
    // order, and the first one is taken.
    const UINT32 flags = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT |
                         MFT_ENUM_FLAG_TRANSCODE_ONLY | MFT_ENUM_FLAG_SORTANDFILTER;
    const HRESULT enumerated =
        MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, &activates, &count);
    HRESULT activated = E_FAIL;
    if (SUCCEEDED(enumerated) && count > 0) {
        activated = activates[0]->ActivateObject(IID_PPV_ARGS(&transform_));
    }
    // All activation objects are released and the array freed whether activation succeeded or not.
    for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
    CoTaskMemFree(activates);
    if (FAILED(enumerated) || count == 0) return Fail("no software H.264 encoder MFT");
    if (FAILED(activated)) return Fail("ActivateObject(encoder)");

    GetSingleStreamIds(transform_.Get(), inputId_, outputId_);
    const char* step = nullptr;
    if (FAILED(SetEncoderMediaTypes(transform_.Get(), inputId_, outputId_, MFVideoFormat_H264,
                                    kH264MainProfile, params_, step))) {
        return Fail(step);
    }
    // CodecAPI is optional. Each setting is applied in plan order and its result is ignored, so an
    // unsupported setting does not stop initialization.
    if (SUCCEEDED(transform_.As(&codecApi_))) {
        for (const CodecValue& value : SoftwareCodecApiPlan(params_)) {
            SetCodecValue(codecApi_.Get(), value);
        }
    }
    return S_OK;
}

HResult MfSoftwareH264Encoder::CreateOutputSample() {
    MFT_OUTPUT_STREAM_INFO info{};
    transform_->GetOutputStreamInfo(outputId_, &info);
    // Falls back when the transform reports no size: 320x240 gives 320*240*4 = 307200 bytes.
    const DWORD size = info.cbSize != 0 ? info.cbSize : params_.width * params_.height * 4;
    if (FAILED(MFCreateMemoryBuffer(size, &outputBuffer_)))
        return Fail("MFCreateMemoryBuffer(out)");
    if (FAILED(MFCreateSample(&outputSample_))) return Fail("MFCreateSample(out)");
    if (FAILED(outputSample_->AddBuffer(outputBuffer_.Get()))) return Fail("AddBuffer(out)");
    return S_OK;
}

HRESULT MfSoftwareH264Encoder::ReadBackInto(ComPtr<IMFSample>& sample) {
    // The GPU NV12 frame is copied to staging before mapping, because only the staging texture is
    // CPU-readable.
    context_->CopyResource(staging_.Get(), nv12_.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    HRESULT hr = context_->Map(staging_.Get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD capacity = 0;
    hr = input_->Lock(&data, &capacity, nullptr);
    if (FAILED(hr)) {
        context_->Unmap(staging_.Get(), 0);
        return hr;
    }
    // NV12 holds a full-height luma plane plus a half-height chroma plane. At a height of 240 that
    // is 240 + 120 = 360 rows, each RowPitch bytes wide.
    const size_t mappedSize = size_t{mapped.RowPitch} * (params_.height + params_.height / 2);
    const bool packed = PackNv12({static_cast<const uint8_t*>(mapped.pData), mappedSize},
                                 mapped.RowPitch, params_.width, params_.height, {data, capacity});
    // The buffer is unlocked and the texture unmapped before checking the pack result, so both are
    // released on either outcome.
    input_->Unlock();
    context_->Unmap(staging_.Get(), 0);
    if (!packed) return E_UNEXPECTED;
    input_->SetCurrentLength(inputSize_);

    // Each frame gets a new sample wrapping the same buffer. Its time is inputsAccepted_ times
    // frameDuration_, so times follow accepted inputs, not qpc.
    hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(input_.Get());
    if (SUCCEEDED(hr))
        hr = sample->SetSampleTime(static_cast<LONGLONG>(inputsAccepted_) * frameDuration_);
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(frameDuration_);
    return hr;
}

HResult MfSoftwareH264Encoder::Encode(ID3D11Texture2D* frame, int64_t qpc) {
    if (!transform_ || frame == nullptr) return E_FAIL;
    HRESULT hr = converter_->Convert(frame, SourceCropFor(viewport_, params_.width, params_.height),
                                     nv12_.Get());
    // Conversion and input failures go through DeviceRemovedOr, while readback failures return
    // their raw HRESULT.
    if (FAILED(hr)) return DeviceRemovedOr(removedReason_, hr);
    ComPtr<IMFSample> sample;
    hr = ReadBackInto(sample);
    if (FAILED(hr)) return hr;

    if (keyframe_ && codecApi_) {
        SetCodecValue(codecApi_.Get(), {CodecSetting::ForceKeyFrame, false, 1});
    }
    hr = transform_->ProcessInput(inputId_, sample.Get(), 0);
    // NOTACCEPTING means output is pending, so the encoder drains once and retries the same sample
    // once.
    if (hr == MF_E_NOTACCEPTING) {
        Drain(qpc);
        hr = transform_->ProcessInput(inputId_, sample.Get(), 0);
    }
    if (FAILED(hr)) return DeviceRemovedOr(removedReason_, hr);
    keyframe_ = false;
    ++inputsAccepted_;
    // Draining right after each accepted input sends its access unit out within this call.
    Drain(qpc);
    WriteDiagnostics();
    return S_OK;
}

// Loops until ProcessOutput fails, which ends each pass. Each output from the pass is stamped with
// the qpc given to this call.
void MfSoftwareH264Encoder::Drain(int64_t qpc) {
    ++drainPasses_;
    for (;;) {
        outputBuffer_->SetCurrentLength(0);
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = outputId_;
        output.pSample = outputSample_.Get();
        DWORD status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        // Takes ownership of any events collection so it is released on every iteration, including
        // the failing one.
        const ComPtr<IMFCollection> events = AdoptRef(output.pEvents);
        if (FAILED(hr)) return;
        ++outputSamples_;
        EncodedFrame encoded;
        encoded.timestamp = qpc;
        // A copy failure ends the pass, and empty outputs are never passed to the sink.
        if (FAILED(CopySampleBytes(outputSample_.Get(), encoded.data, encoded.keyframe))) return;
        if (sink_ && !encoded.data.empty()) sink_(encoded);
    }
}

void MfSoftwareH264Encoder::WriteDiagnostics() {
    const uint64_t now = GetTickCount64();
    // The first call only records the time. After that a line is logged at most about once per
    // second, whenever more than 999 ms have passed. procIn reports drain passes.
    if (lastDiagnosticTick_ == 0) {
        lastDiagnosticTick_ = now;
    } else if (now - lastDiagnosticTick_ > 999) {
        lastDiagnosticTick_ = now;
        DriverLog("[quillspring][diag] sw: procIn=%llu procOut=%llu\n",
                  static_cast<unsigned long long>(drainPasses_),
                  static_cast<unsigned long long>(outputSamples_));
    }
}

} // namespace

std::unique_ptr<IFrameEncoder> MakeMfSoftwareH264Encoder(ID3D11Device* device, EncoderSink sink,
                                                         const EncoderBackendSeams& seams) {
    // The only way to construct the encoder outside this file.
    return std::make_unique<MfSoftwareH264Encoder>(device, std::move(sink), seams);
}

} // namespace quillspring
