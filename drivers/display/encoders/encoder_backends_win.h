// The three encoder backends on Direct3D 11 and the production encoder factory of a capture
// device. Each backend is returned constructed but not initialised; CreateEncoderForDevice
// initialises it and destroys it when that fails.
#pragma once

#include <windows.h>

#include <d3d11.h>

#include <functional>
#include <memory>

#include "drivers/display/encoders/encoder_choice.h"
#include "drivers/display/encoders/nv12_converter_win.h"

namespace quillspring {

// Replacements for what a test machine lacks; an empty member means the real thing.
struct EncoderBackendSeams {
    // The Media Foundation backends' colour conversion (the Direct3D 11 video processor).
    std::function<std::unique_ptr<Nv12Converter>()> converter;
    // The device's removal reason, read after a failed conversion or encode.
    std::function<HRESULT()> deviceRemovedReason;
    // The adapter vendor the hardware transform lookup matches.
    std::function<uint32_t()> vendorId;
};

std::unique_ptr<IFrameEncoder> MakeNvencEncoder(ID3D11Device* device, EncoderSink sink);
std::unique_ptr<IFrameEncoder> MakeMfSoftwareH264Encoder(ID3D11Device* device, EncoderSink sink,
                                                         const EncoderBackendSeams& seams = {});
std::unique_ptr<IFrameEncoder> MakeMfQuickSyncEncoder(ID3D11Device* device, EncoderSink sink,
                                                      const EncoderBackendSeams& seams = {});

// The PCI vendor id of the adapter behind device; 0 when it cannot be read.
uint32_t GetAdapterVendorId(ID3D11Device* device);
// Whether "nvEncodeAPI64.dll" loads from the system or application folders and exports its
// entry point; the library is unloaded again at once.
bool NvencEntryPointPresent();

EncoderFactory MakeDeviceEncoderFactory(ID3D11Device* device, EncoderSink sink,
                                        EncoderBackendSeams seams = {});
// The encoder of a capture device: none for a null device or when every backend fails.
std::unique_ptr<IFrameEncoder> CreateFrameEncoder(ID3D11Device* device, const EncoderParams& params,
                                                  EncoderSink sink);

} // namespace quillspring
