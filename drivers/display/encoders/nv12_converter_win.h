// The colour conversion both Media Foundation encoders run on the GPU: a captured B8G8R8A8 frame
// into an NV12 texture of the stream's size, optionally cropped to a viewport's source rectangle
// and scaled to the whole picture. The production conversion is the Direct3D 11 video processor;
// tests hand in their own where the machine has none.
#pragma once

#include <windows.h>

#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <wrl/client.h>

#include "drivers/display/encoders/viewport_crop.h"

namespace quillspring {

class Nv12Converter {
public:
    enum class Step : uint8_t { VideoDevice, VideoContext, Enumerator, Processor };

    virtual ~Nv12Converter() = default;
    // Builds the conversion for frames of width x height; on failure failedStep names the step.
    virtual HRESULT Initialize(ID3D11Device* device, uint32_t width, uint32_t height,
                               Step& failedStep) = 0;
    // A texture Convert can write: NV12 of the stream's size, usable as a render target.
    virtual HRESULT CreateTarget(Microsoft::WRL::ComPtr<ID3D11Texture2D>& target) = 0;
    // Converts frame into target; crop empty converts the whole frame.
    virtual HRESULT Convert(ID3D11Texture2D* frame, const std::optional<CropRect>& crop,
                            ID3D11Texture2D* target) = 0;
};

std::unique_ptr<Nv12Converter> CreateVideoProcessorConverter();

} // namespace quillspring
