/*
 * Helpers for the Media Foundation encoders' start-up and output handling. At construction the
 * base class takes the sink, a colour converter and a device-removal query, each from the seams
 * when given and otherwise from the video processor and the device. Start-up joins COM and Media
 * Foundation, sets the transform's output type and then its NV12 input type, and writes ICodecAPI
 * values through a VARIANT. Output samples are copied out with their key-frame flag, and a failure
 * on a device that reports removal becomes DXGI_ERROR_DEVICE_REMOVED. Failed start-up steps are
 * reported through a failedStep out-parameter that is set just before each stage, and Fail logs
 * them.
 */
#include "drivers/display/encoders/mf_support_win.h"

#include <codecapi.h>

#include <wrl/client.h>

#include "drivers/display/driver/driver_log.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Function-local statics give each GUID a stable address, which SetCodecValue passes to
// ICodecAPI::SetValue by pointer. An enum value outside the switch falls back to the
// force-key-frame GUID.
const GUID& CodecSettingGuid(CodecSetting setting) {
    static const GUID kRateControlMode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
    static const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
    static const GUID kMaxBitRate = {STATIC_CODECAPI_AVEncCommonMaxBitRate};
    static const GUID kBufferSize = {STATIC_CODECAPI_AVEncCommonBufferSize};
    static const GUID kLowLatency = {STATIC_CODECAPI_AVLowLatencyMode};
    static const GUID kQualityVsSpeed = {STATIC_CODECAPI_AVEncCommonQualityVsSpeed};
    static const GUID kMaxNumRefFrame = {STATIC_CODECAPI_AVEncVideoMaxNumRefFrame};
    static const GUID kBPictureCount = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
    static const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
    static const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
    switch (setting) {
    case CodecSetting::RateControlMode:
        return kRateControlMode;
    case CodecSetting::MeanBitRate:
        return kMeanBitRate;
    case CodecSetting::MaxBitRate:
        return kMaxBitRate;
    case CodecSetting::BufferSize:
        return kBufferSize;
    case CodecSetting::LowLatencyMode:
        return kLowLatency;
    case CodecSetting::QualityVsSpeed:
        return kQualityVsSpeed;
    case CodecSetting::MaxNumRefFrame:
        return kMaxNumRefFrame;
    case CodecSetting::BPictureCount:
        return kBPictureCount;
    case CodecSetting::GopSize:
        return kGopSize;
    case CodecSetting::ForceKeyFrame:
        return kForceKeyFrame;
    }
    return kForceKeyFrame;
}

// Writes the fields that both media types share, stopping at the first attribute that fails and
// returning its result.
HRESULT SetVideoFormat(IMFMediaType* type, const GUID& subtype, const EncoderParams& params) {
    HRESULT hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(type, MF_MT_FRAME_SIZE, params.width, params.height);
    if (SUCCEEDED(hr)) {
        // A zero numerator or denominator falls back to 60 or 1, so unset params give 60/1 fps.
        hr = MFSetAttributeRatio(type, MF_MT_FRAME_RATE, params.fpsNum != 0 ? params.fpsNum : 60,
                                 params.fpsDen != 0 ? params.fpsDen : 1);
    }
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    return hr;
}

} // namespace

const char* VideoProcessorStepName(Nv12Converter::Step step) {
    switch (step) {
    case Nv12Converter::Step::VideoDevice:
        return "no ID3D11VideoDevice";
    case Nv12Converter::Step::VideoContext:
        return "no ID3D11VideoContext";
    case Nv12Converter::Step::Enumerator:
        return "CreateVideoProcessorEnumerator";
    case Nv12Converter::Step::Processor:
        return "CreateVideoProcessor";
    }
    return "video processor";
}

MediaFoundationEncoderBase::MediaFoundationEncoderBase(const char* name, ID3D11Device* device,
                                                       EncoderSink sink,
                                                       const EncoderBackendSeams& seams)
    : device_(device), sink_(std::move(sink)),
      converter_(seams.converter ? seams.converter() : CreateVideoProcessorConverter()),
      removedReason_(seams.deviceRemovedReason), name_(name) {
    // With neither a seam nor a device the query stays empty, and DeviceRemovedOr then passes
    // every failure through unchanged.
    if (!removedReason_ && device_ != nullptr) {
        // The lambda captures the raw device pointer, so it is valid only as long as the borrowed
        // device is.
        removedReason_ = [device] { return device->GetDeviceRemovedReason(); };
    }
}

HResult MediaFoundationEncoderBase::Fail(const char* step) const {
    DriverLog("[quillspring] %s init failed: %s\n", name_, step);
    return E_FAIL;
}

HRESULT MediaFoundationUse::Start(const char*& failedStep) {
    // RPC_E_CHANGED_MODE means the thread is already in another apartment. That result is
    // accepted, but comInitialized_ stays false, so Stop never uninitialises an apartment this
    // object did not join. S_FALSE counts as success and is balanced like S_OK.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) {
        comInitialized_ = true;
    } else if (hr != RPC_E_CHANGED_MODE) {
        failedStep = "CoInitializeEx";
        return hr;
    }
    hr = MFStartup(MF_VERSION, MFSTARTUP_FULL);
    // If this fails after COM was joined, comInitialized_ is already true, so Stop or the
    // destructor still undoes the COM part.
    if (FAILED(hr)) {
        failedStep = "MFStartup";
        return hr;
    }
    mfStarted_ = true;
    return S_OK;
}

void MediaFoundationUse::Stop() {
    if (mfStarted_) MFShutdown();
    if (comInitialized_) CoUninitialize();
    // Clearing both flags makes a second Stop, such as the destructor's after an explicit one, do
    // nothing.
    mfStarted_ = comInitialized_ = false;
}

HRESULT SetCodecValue(ICodecAPI* codecApi, const CodecValue& value) {
    VARIANT variant;
    VariantInit(&variant);
    // Booleans go as VT_BOOL, with VARIANT_TRUE for any non-zero value; every other setting goes
    // as an unsigned 32-bit VT_UI4.
    if (value.isBool) {
        variant.vt = VT_BOOL;
        variant.boolVal = value.value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        variant.vt = VT_UI4;
        variant.ulVal = value.value;
    }
    return codecApi->SetValue(&CodecSettingGuid(value.setting), &variant);
}

HRESULT SetEncoderMediaTypes(IMFTransform* transform, DWORD inputId, DWORD outputId,
                             const GUID& subtype, uint32_t profile, const EncoderParams& params,
                             const char*& failedStep) {
    // failedStep is set before each stage, so after a failure it names the stage even when only
    // MFCreateMediaType failed.
    failedStep = "SetOutputType";
    ComPtr<IMFMediaType> output;
    HRESULT hr = MFCreateMediaType(&output);
    if (SUCCEEDED(hr)) hr = SetVideoFormat(output.Get(), subtype, params);
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_AVG_BITRATE, params.bitrateBps);
    if (SUCCEEDED(hr)) hr = output->SetUINT32(MF_MT_MPEG2_PROFILE, profile);
    // The output type is fully set before the input type is even created; the software backend's
    // test checks this order.
    if (SUCCEEDED(hr)) hr = transform->SetOutputType(outputId, output.Get(), 0);
    if (FAILED(hr)) return hr;

    failedStep = "SetInputType";
    ComPtr<IMFMediaType> input;
    hr = MFCreateMediaType(&input);
    if (SUCCEEDED(hr)) hr = SetVideoFormat(input.Get(), MFVideoFormat_NV12, params);
    if (SUCCEEDED(hr)) hr = transform->SetInputType(inputId, input.Get(), 0);
    return hr;
}

HRESULT DeviceRemovedOr(const std::function<HRESULT()>& removedReason, HRESULT failure) {
    // The reason is queried only after a failure, and only when a query exists. Any non-S_OK
    // reason, for example DXGI_ERROR_DEVICE_HUNG in the test, is reported as
    // DXGI_ERROR_DEVICE_REMOVED.
    return removedReason && removedReason() != S_OK ? DXGI_ERROR_DEVICE_REMOVED : failure;
}

void GetSingleStreamIds(IMFTransform* transform, DWORD& inputId, DWORD& outputId) {
    DWORD in = 0, out = 0;
    // A transform with fixed stream ids may answer GetStreamIDs with an error; ids 0 and 0 are
    // used in that case.
    if (SUCCEEDED(transform->GetStreamIDs(1, &in, 1, &out))) {
        inputId = in;
        outputId = out;
    } else {
        inputId = outputId = 0;
    }
}

HRESULT CopySampleBytes(IMFSample* sample, std::vector<uint8_t>& bytes, bool& keyframe) {
    ComPtr<IMFMediaBuffer> buffer;
    // A sample that spans several buffers is joined into one, so a single Lock reads all of its
    // bytes.
    HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    // On any failure before the copy, bytes and keyframe keep their previous values.
    if (FAILED(hr)) return hr;
    bytes.assign(data, data + length);
    buffer->Unlock();
    // A sample without the clean-point attribute counts as not a key frame.
    keyframe = MFGetAttributeUINT32(sample, MFSampleExtension_CleanPoint, 0) != 0;
    return S_OK;
}

} // namespace quillspring
