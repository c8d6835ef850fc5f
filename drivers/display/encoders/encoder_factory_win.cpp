/*
 * Builds an EncoderFactory tied to one D3D11 device: a vendor lookup through the device's DXGI
 * adapter, the NVENC and AMD probes, and a create function that maps a backend code to one of
 * three backend makers and initializes the result. CreateFrameEncoder builds such a factory for a
 * device and passes it with the parameters to the overload that takes a factory.
 */
#include <windows.h>

#include <dxgi.h>

#include <wrl/client.h>

#include "drivers/display/driver/driver_settings_win.h"
#include "drivers/display/encoders/encoder_backends_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {

// Returns 0 for a null device or when any step of device, DXGI device, adapter, description fails;
// otherwise it returns the adapter description's PCI vendor id.
uint32_t GetAdapterVendorId(ID3D11Device* device) {
    if (device == nullptr) return 0;
    ComPtr<IDXGIDevice> dxgiDevice;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC desc{};
    if (FAILED(device->QueryInterface(IID_PPV_ARGS(&dxgiDevice))) ||
        FAILED(dxgiDevice->GetAdapter(&adapter)) || FAILED(adapter->GetDesc(&desc))) {
        return 0;
    }
    return desc.VendorId;
}

EncoderFactory MakeDeviceEncoderFactory(ID3D11Device* device, EncoderSink sink,
                                        EncoderBackendSeams seams) {
    EncoderFactory factory;
    // The device is captured as a raw pointer with no reference of its own, and the adapter is
    // queried again on every call.
    factory.vendorId = [device] { return GetAdapterVendorId(device); };
    factory.nvencEntryPresent = NvencEntryPointPresent;
    factory.amdHardwareEncodeAllowed = ReadAmdHardwareEncodeAllowed;
    // The sink and seams are moved into the closure once; each encoder it creates receives a copy
    // of the sink.
    factory.create = [device, sink = std::move(sink), seams = std::move(seams)](
                         uint32_t backend,
                         const EncoderParams& params) -> std::unique_ptr<IFrameEncoder> {
        std::unique_ptr<IFrameEncoder> encoder;
        switch (backend) {
        case kBackendNvenc:
            encoder = MakeNvencEncoder(device, sink);
            break;
        case kBackendMediaFoundationHardware:
            encoder = MakeMfQuickSyncEncoder(device, sink, seams);
            break;
        case kBackendMediaFoundationSoftware:
            encoder = MakeMfSoftwareH264Encoder(device, sink, seams);
            break;
        // Any other code, 3 included, creates nothing.
        default:
            return nullptr;
        }
        // An encoder whose Initialize fails is destroyed as the unique_ptr leaves scope, so
        // callers get either a ready encoder or nullptr.
        if (FAILED(encoder->Initialize(params))) return nullptr;
        return encoder;
    };
    return factory;
}

std::unique_ptr<IFrameEncoder> CreateFrameEncoder(ID3D11Device* device, const EncoderParams& params,
                                                  EncoderSink sink) {
    // A null device returns before any factory is built.
    if (device == nullptr) return nullptr;
    return CreateFrameEncoder(MakeDeviceEncoderFactory(device, std::move(sink)), params);
}

} // namespace quillspring
