// Direct3D 11 for the driver's Wine tests: a device on the first adapter (Wine's software renderer
// under Xvfb) and textures filled with the runner's test picture.
#pragma once

#include <windows.h>

#include <d3d11.h>

#include <cstdint>
#include <wrl/client.h>

namespace quillspring {

struct TestDevice {
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
};

// The device the capture loop would create: BGRA and video support on the first adapter.
TestDevice CreateTestDevice();

// A default-usage B8G8R8A8 texture showing frame frameIndex of the test picture.
Microsoft::WRL::ComPtr<ID3D11Texture2D> CreateTestPictureTexture(const TestDevice& device,
                                                                 uint32_t width, uint32_t height,
                                                                 uint32_t frameIndex);
void DrawTestPictureInto(const TestDevice& device, ID3D11Texture2D* texture, uint32_t frameIndex);

} // namespace quillspring
