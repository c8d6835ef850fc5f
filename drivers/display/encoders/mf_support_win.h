// What the two Media Foundation encoders share: what each holds from construction and how it logs
// a failed start, COM and Media Foundation joined for an encoder's life, the codec settings
// through ICodecAPI, the media types of an encoder transform, and the mapping of a failure on a
// removed device.
#pragma once

#include <windows.h>

// strmif.h declares ICodecAPI; icodecapi.h would clash with it.
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <wrl/client.h>

// strmif.h declares ICodecAPI without the uuid that ComPtr::As needs.
__CRT_UUID_DECL(ICodecAPI, 0x901DB4C7, 0x31CE, 0x41A2, 0x85, 0xDC, 0x8F, 0xA0, 0xBF, 0x41, 0xB8,
                0xDA)

#include "drivers/display/encoders/encoder_backends_win.h"
#include "drivers/display/encoders/encoder_types.h"
#include "drivers/display/encoders/mf_encoder_plan.h"
#include "drivers/display/encoders/nv12_converter_win.h"

namespace quillspring {

// COM (multithreaded apartment) and Media Foundation for one encoder. Each is ended by Stop (or
// destruction) only when this object started it; a thread already in another apartment is
// accepted as it is.
class MediaFoundationUse {
public:
    MediaFoundationUse() = default;
    ~MediaFoundationUse() { Stop(); }
    MediaFoundationUse(const MediaFoundationUse&) = delete;
    MediaFoundationUse& operator=(const MediaFoundationUse&) = delete;

    // On failure failedStep is "CoInitializeEx" or "MFStartup".
    HRESULT Start(const char*& failedStep);
    void Stop();

private:
    bool comInitialized_ = false;
    bool mfStarted_ = false;
};

// The video processor's failed set-up step as an encoder's start-up log line names it.
const char* VideoProcessorStepName(Nv12Converter::Step step);

// A Media Foundation encoder's common state. The colour conversion and the removal reason are the
// seams' when given, else the video processor and the device's own.
class MediaFoundationEncoderBase : public IFrameEncoder {
public:
    void SetViewport(const Viewport& viewport) override { viewport_ = viewport; }
    uint32_t Codec() const override { return params_.codec; }

protected:
    // name is the encoder's in its log lines.
    MediaFoundationEncoderBase(const char* name, ID3D11Device* device, EncoderSink sink,
                               const EncoderBackendSeams& seams);
    // Logs "[quillspring] <name> init failed: <step>" and answers E_FAIL.
    HResult Fail(const char* step) const;

    ID3D11Device* device_; // borrowed: the capture loop keeps it alive
    EncoderSink sink_;
    EncoderParams params_;
    Viewport viewport_ = kFullViewport;
    int64_t frameDuration_ = kDefaultFrameDuration100ns;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context_;
    std::unique_ptr<Nv12Converter> converter_;
    std::function<HRESULT()> removedReason_;

private:
    const char* name_;
};

HRESULT SetCodecValue(ICodecAPI* codecApi, const CodecValue& value);

// The encoder's output type (subtype, bit rate, profile, size, rate, square pixels, progressive),
// then its NV12 input type of the same size and rate. On failure failedStep is "SetOutputType" or
// "SetInputType".
HRESULT SetEncoderMediaTypes(IMFTransform* transform, DWORD inputId, DWORD outputId,
                             const GUID& subtype, uint32_t profile, const EncoderParams& params,
                             const char*& failedStep);

// A failure on a device that reports removal becomes DXGI_ERROR_DEVICE_REMOVED, so the capture
// loop rebuilds the encoder; other failures stay as they are.
HRESULT DeviceRemovedOr(const std::function<HRESULT()>& removedReason, HRESULT failure);

// The stream ids of a one-in, one-out transform; 0 and 0 when it does not report them.
void GetSingleStreamIds(IMFTransform* transform, DWORD& inputId, DWORD& outputId);

// A copy of the bytes of a sample's buffers, and its clean-point (key frame) flag.
HRESULT CopySampleBytes(IMFSample* sample, std::vector<uint8_t>& bytes, bool& keyframe);

} // namespace quillspring
