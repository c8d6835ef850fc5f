// The Direct3D 11 device of one swap chain's render adapter, shared by the monitor's assignment
// code and its capture processor; released when the last holder lets go. Also the texture
// description every texture of the capture and the encoders starts from.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_5.h>

#include <wrl/client.h>

namespace quillspring {

// A single-level, single-sample texture of default usage.
inline D3D11_TEXTURE2D_DESC Texture2DDesc(UINT width, UINT height, DXGI_FORMAT format,
                                          UINT bindFlags) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = bindFlags;
    return desc;
}

struct Direct3DDevice {
    Direct3DDevice() = default;
    ~Direct3DDevice();
    Direct3DDevice(const Direct3DDevice&) = delete;
    Direct3DDevice& operator=(const Direct3DDevice&) = delete;

    // The adapter with this LUID and a device on it with BGRA and video support; the first failing
    // step's result.
    HRESULT Init(LUID adapterLuid);

    LUID adapterLuid{};
    Microsoft::WRL::ComPtr<IDXGIFactory5> factory;
    Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
};

} // namespace quillspring
