/*
 * Provides the production NV12 conversion, built on the Direct3D 11 video processor. Initialize
 * must succeed before anything else is called. It keeps the device and size, then acquires the
 * video device, the video context, an enumerator whose input and output are both width x height,
 * and the processor, in that order. CreateTarget makes NV12 render-target textures of that size.
 * Convert blits one frame into such a target, selecting a source rectangle when a crop is given,
 * and that rectangle is scaled to the whole output.
 */
#include "drivers/display/encoders/nv12_converter_win.h"

#include "drivers/display/capture/direct3d_device_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

class VideoProcessorConverter final : public Nv12Converter {
public:
    HRESULT Initialize(ID3D11Device* device, uint32_t width, uint32_t height,
                       Step& failedStep) override {
        device_ = device;
        width_ = width;
        height_ = height;
        ComPtr<ID3D11DeviceContext> context;
        device->GetImmediateContext(&context);
        // failedStep is updated before each attempt, so after a failure it names the step that
        // failed; after a success it is left at Step::Processor.
        failedStep = Step::VideoDevice;
        HRESULT hr = device->QueryInterface(IID_PPV_ARGS(&videoDevice_));
        if (FAILED(hr)) return hr;
        failedStep = Step::VideoContext;
        // The local immediate context is released on return, while videoContext_ keeps its own
        // reference to the same context.
        hr = context.As(&videoContext_);
        if (FAILED(hr)) return hr;

        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
        content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        content.InputWidth = content.OutputWidth = width;
        content.InputHeight = content.OutputHeight = height;
        content.Usage = D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
        failedStep = Step::Enumerator;
        hr = videoDevice_->CreateVideoProcessorEnumerator(&content, &enumerator_);
        if (FAILED(hr)) return hr;
        failedStep = Step::Processor;
        return videoDevice_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_);
    }

    HRESULT CreateTarget(ComPtr<ID3D11Texture2D>& target) override {
        const D3D11_TEXTURE2D_DESC desc =
            Texture2DDesc(width_, height_, DXGI_FORMAT_NV12, D3D11_BIND_RENDER_TARGET);
        return device_->CreateTexture2D(&desc, nullptr, &target);
    }

    HRESULT Convert(ID3D11Texture2D* frame, const std::optional<CropRect>& crop,
                    ID3D11Texture2D* target) override {
        D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC inputDesc{};
        inputDesc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
        // A view is bound to one texture, and frame and target can differ between calls, so both
        // views are created for each conversion and released on return.
        ComPtr<ID3D11VideoProcessorInputView> input;
        HRESULT hr = videoDevice_->CreateVideoProcessorInputView(frame, enumerator_.Get(),
                                                                 &inputDesc, &input);
        if (FAILED(hr)) return hr;
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC outputDesc{};
        outputDesc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        ComPtr<ID3D11VideoProcessorOutputView> output;
        hr = videoDevice_->CreateVideoProcessorOutputView(target, enumerator_.Get(), &outputDesc,
                                                          &output);
        if (FAILED(hr)) return hr;

        if (crop) {
            const RECT source{crop->left, crop->top, crop->right, crop->bottom};
            videoContext_->VideoProcessorSetStreamSourceRect(processor_.Get(), 0, TRUE, &source);
        } else {
            videoContext_->VideoProcessorSetStreamSourceRect(processor_.Get(), 0, FALSE, nullptr);
        }
        D3D11_VIDEO_PROCESSOR_STREAM stream{};
        stream.Enable = TRUE;
        stream.pInputSurface = input.Get();
        // Blits one enabled stream, at index 0, into output frame 0.
        return videoContext_->VideoProcessorBlt(processor_.Get(), output.Get(), 0, 1, &stream);
    }

private:
    ID3D11Device* device_ = nullptr; // borrowed: the encoder's device outlives it
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    ComPtr<ID3D11VideoDevice> videoDevice_;
    ComPtr<ID3D11VideoContext> videoContext_;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
    ComPtr<ID3D11VideoProcessor> processor_;
};

} // namespace

std::unique_ptr<Nv12Converter> CreateVideoProcessorConverter() {
    return std::make_unique<VideoProcessorConverter>();
}

} // namespace quillspring
