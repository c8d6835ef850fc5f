// Test doubles for the Media Foundation encoders: an H.264 encoder transform that tests script
// (synchronous, or asynchronous with media events like a hardware transform) and a colour
// conversion that records what it was asked. Wine has neither an encoder transform nor a video
// processor, so these stand where Windows would have them.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <wrl/client.h>

#include "drivers/display/encoders/mf_support_win.h"
#include "drivers/display/encoders/nv12_converter_win.h"

namespace quillspring {

// What a fake transform does and what it saw; shared by the test and every transform the class
// factory makes.
struct FakeTransformScript {
    bool async = false;
    bool codecApi = true;
    // Synchronous: ProcessInput refuses with MF_E_NOTACCEPTING this many times while output waits.
    int notAccepting = 0;
    // ProcessInput fails with this result (S_OK: accepts).
    HRESULT inputResult = S_OK;
    // The next outputs are empty.
    int emptyOutputs = 0;
    // Asynchronous: need-input events sent at the start of streaming.
    int initialCredits = 1;
    // Asynchronous: answer a drain request with METransformDrainComplete.
    bool completeDrain = true;
    // Asynchronous: hold outputs until ReleaseHeldOutput (to test output arriving after a stop).
    bool holdOutput = false;
    // CodecAPI settings whose SetValue fails (by name, see CodecSettingName).
    std::vector<std::string> refusedSettings;
    // A SetValue(ForceKeyFrame) is ignored.
    bool ignoreForceKeyFrame = false;

    std::mutex mutex;
    std::vector<std::string> calls; // "SetOutputType", "Message 0x..", "Codec RateControlMode=1"...
    int created = 0;
};

// A class factory for the fake transform; register it with MFTRegisterLocal or
// CoRegisterClassObject. Every transform it makes follows script.
Microsoft::WRL::ComPtr<IClassFactory> MakeFakeTransformFactory(FakeTransformScript& script);
// Sends the held outputs of the last asynchronous transform (HaveOutput events).
void ReleaseHeldOutput(FakeTransformScript& script);

// The calls of a script whose text starts with prefix.
std::vector<std::string> CallsStartingWith(FakeTransformScript& script, const std::string& prefix);

struct FakeConverterLog {
    std::mutex mutex;
    std::vector<std::optional<CropRect>> crops;
    int targets = 0;
};

// A conversion with no video processor: targets are plain textures of format (NV12 for the
// software encoder's read-back, B8G8R8A8 for surface buffers), Convert records the crop.
struct FakeConverterOptions {
    DXGI_FORMAT targetFormat = DXGI_FORMAT_NV12;
    std::optional<Nv12Converter::Step> failAt;
    HRESULT convertResult = S_OK;
};
std::unique_ptr<Nv12Converter> MakeFakeConverter(FakeConverterLog& log,
                                                 FakeConverterOptions options);

} // namespace quillspring
