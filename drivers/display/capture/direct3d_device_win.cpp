/*
 * Creates the DXGI factory, finds the adapter with the given LUID and builds a Direct3D 11 device
 * and immediate context on it, released in reverse order on destruction.
 */
#include "drivers/display/capture/direct3d_device_win.h"

namespace quillspring {

Direct3DDevice::~Direct3DDevice() {
    context.Reset();
    device.Reset();
    adapter.Reset();
    factory.Reset();
}

HRESULT Direct3DDevice::Init(LUID luid) {
    adapterLuid = luid;
    HRESULT hr = CreateDXGIFactory2(0, IID_PPV_ARGS(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->EnumAdapterByLuid(luid, IID_PPV_ARGS(&adapter));
    if (FAILED(hr)) return hr;
    // An explicit adapter requires the UNKNOWN driver type.
    return D3D11CreateDevice(adapter.Get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                             D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                             nullptr, 0, D3D11_SDK_VERSION, &device, nullptr, &context);
}

} // namespace quillspring
