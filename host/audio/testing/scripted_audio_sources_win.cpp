// The test build's audio sources: the product's, unless QUILLSPRING_TEST_AUDIO is "scripted".
// Then a test tone plays in place of the loopback capture, and the scripted AAC transform is
// registered in this process (MFTRegisterLocal), where the encoder's usual Media Foundation
// lookup finds it as it would find Windows' own. Wine has neither a loopback capture nor an AAC
// encoder, so this is how a whole host sends sound to a device there.
//
// Only the test build links this file: the product's program has the definition in
// host_audio_sources_win.cpp, which reads no switch. Nothing is loaded from a path.
#include <windows.h>

#include <mfapi.h>
#include <mftransform.h>

#include <string>

#include "host/audio/aac_encoder_win.h"
#include "host/audio/host_audio_sources.h"
#include "host/audio/testing/fake_aac_transform_win.h"
#include "host/audio/testing/tone_capture.h"
#include "host/base/log.h"
#include "host/settings/host_settings.h"

namespace quillspring {
namespace {

constexpr char kSwitch[] = "QUILLSPRING_TEST_AUDIO";

// Media Foundation stays started and the transform registered for the rest of the process.
HRESULT RegisterScriptedAac() {
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return hr;
    static testing::FakeAacScript& script = *new testing::FakeAacScript;
    Microsoft::WRL::ComPtr<IClassFactory> factory = testing::MakeFakeAacFactory(script);
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Audio, MFAudioFormat_PCM};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Audio, MFAudioFormat_AAC};
    hr = MFTRegisterLocal(factory.Get(), MFT_CATEGORY_AUDIO_ENCODER, L"Scripted AAC",
                          MFT_ENUM_FLAG_SYNCMFT, 1, &input, 1, &output);
    if (SUCCEEDED(hr)) factory.Detach(); // registered for good
    return hr;
}

} // namespace

HostAudioSources MakeHostAudioSources() {
    std::string mode;
    if (!GetEnvValue(kSwitch, mode) || mode.empty()) return SystemAudioSources();
    if (mode != "scripted") {
        HostLog("[audio] test build: %s has an unknown value; using the system's audio\n", kSwitch);
        return SystemAudioSources();
    }
    const HRESULT hr = RegisterScriptedAac();
    if (FAILED(hr)) {
        HostLog("[audio] test build: registering the scripted AAC transform failed hr=0x%08lx; "
                "using the system's audio\n",
                static_cast<unsigned long>(hr));
        return SystemAudioSources();
    }
    HostLog("[audio] test build: a test tone and a scripted AAC transform stand in for the "
            "loopback capture and Windows' AAC encoder (%s)\n",
            kSwitch);
    testing::ToneOptions tone;
    tone.timestamp = [] {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<int64_t>(now.QuadPart);
    };
    // The encoder is made and fed on the tone's thread, as on the capture's: in the MTA.
    static thread_local bool com_started = false;
    tone.thread_begins = [] {
        com_started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    };
    tone.thread_ends = [] {
        if (com_started) CoUninitialize();
    };
    return {std::make_unique<testing::ToneCapture>(std::move(tone)), MakeAacEncoder};
}

} // namespace quillspring
