/*
 * Sets up the Direct3D 11 device for the tests and fills BGRA textures with the test picture.
 * CreateTestPictureTexture makes a render-target, shader-resource texture and passes it to
 * DrawTestPictureInto. DrawTestPictureInto draws the picture into a CPU buffer and uploads it with
 * UpdateSubresource. When device creation fails, the result comes back with null members, and
 * callers have to check for that.
 */
#include "drivers/display/testing/d3d_test_support_win.h"

#include <d3d10.h>
#include <dxgi1_5.h>

#include <vector>

#include "drivers/display/capture/direct3d_device_win.h"
#include "tools/test_picture/test_picture.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {

TestDevice CreateTestDevice() {
    TestDevice result;
    ComPtr<IDXGIFactory1> factory;
    ComPtr<IDXGIAdapter1> adapter;
    if (FAILED(CreateDXGIFactory1(IID_PPV_ARGS(&factory))) ||
        FAILED(factory->EnumAdapters1(0, &adapter))) {
        // There is no factory or no first adapter, so both device and context stay null.
        return result;
    }
    // The HRESULT is not checked; a failure shows as a null device, and the step below skips null.
    D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                      D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT, nullptr,
                      0, D3D11_SDK_VERSION, &result.device, nullptr, &result.context);
    // Tests draw frames on their own thread while a capture thread copies them.
    ComPtr<ID3D10Multithread> multithread;
    if (result.device && SUCCEEDED(result.device.As(&multithread))) {
        multithread->SetMultithreadProtected(TRUE);
    }
    return result;
}

ComPtr<ID3D11Texture2D> CreateTestPictureTexture(const TestDevice& device, uint32_t width,
                                                 uint32_t height, uint32_t frameIndex) {
    const D3D11_TEXTURE2D_DESC desc =
        Texture2DDesc(width, height, DXGI_FORMAT_B8G8R8A8_UNORM,
                      D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE);
    ComPtr<ID3D11Texture2D> texture;
    // Returns null when the texture cannot be created, without drawing.
    if (FAILED(device.device->CreateTexture2D(&desc, nullptr, &texture))) return nullptr;
    DrawTestPictureInto(device, texture.Get(), frameIndex);
    return texture;
}

void DrawTestPictureInto(const TestDevice& device, ID3D11Texture2D* texture, uint32_t frameIndex) {
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    // Rows are packed at 4 bytes per pixel; for example, 1920x1080 gives 8,294,400 bytes. The
    // size_t operand keeps the product from wrapping at 32 bits.
    std::vector<uint8_t> pixels(size_t{desc.Width} * desc.Height * 4);
    DrawTestPicture(frameIndex, desc.Width, desc.Height, desc.Width * 4, pixels);
    // The row pitch matches the packed buffer. The depth pitch is 0 because the texture is 2D and
    // has only subresource 0.
    device.context->UpdateSubresource(texture, 0, nullptr, pixels.data(), desc.Width * 4, 0);
}

} // namespace quillspring
