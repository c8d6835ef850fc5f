/*
 * Captures what the default output device plays, on a worker thread. Start creates the auto-reset
 * wake event and spawns Run. Run enters the MTA and opens the stream through OpenStream. It then
 * waits on the event, or sleeps 10 ms in poll mode, and Drains each queued packet to the callback
 * as S16 stereo. Run sets running_ once the stream has started and ended_ as its last step, and
 * Start polls both flags to choose its result. Stop sets stop_, signals the event, joins the
 * thread and closes the event.
 */
#include "host/audio/loopback_capture_win.h"

#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>

#include <vector>
#include <wrl/client.h>

#include "host/audio/audio_frame.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

using Microsoft::WRL::ComPtr;

// Loopback of a render endpoint, with the engine signalling the event handle each time a buffer is
// ready.
constexpr DWORD kLoopbackEventFlags =
    AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
// REFERENCE_TIME counts 100 ns units, so 100000 × 100 ns = 10 ms, which matches the 10 ms Sleep in
// Run's poll mode.
constexpr REFERENCE_TIME kPollBufferDuration = 100000; // 10 ms

// Logs the step and HRESULT and always returns false, so callers can write return Failed(...).
bool Failed(const char* step, HRESULT hr) {
    HostLog("[audio] WASAPI %s failed hr=0x%08lx — running without audio\n", step,
            static_cast<unsigned long>(hr));
    return false;
}

// SubFormat is read only when cbSize is at least the 22 bytes the extensible extension adds;
// otherwise IsFloatMix gets 0.
MixFormat ReadMixFormat(const WAVEFORMATEX& wfx) {
    MixFormat mix;
    mix.rate = wfx.nSamplesPerSec;
    mix.channels = wfx.nChannels;
    mix.bits = wfx.wBitsPerSample;
    mix.blockAlign = wfx.nBlockAlign;
    uint32_t subFormat = 0;
    if (wfx.wFormatTag == WAVE_FORMAT_EXTENSIBLE && wfx.cbSize >= 22) {
        subFormat = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wfx).SubFormat.Data1;
    }
    mix.isFloat = IsFloatMix(wfx.wFormatTag, wfx.cbSize, subFormat);
    return mix;
}

// The capture thread's COM objects and the facts of its stream.
struct Stream {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    ComPtr<IAudioCaptureClient> capture;
    MixFormat mix;
    bool eventMode = false;
};

// Releases any earlier client first, so a refused one is dropped. A success HRESULT with a null
// client still fails and is reported as E_POINTER.
bool Activate(Stream& s) {
    s.client.Reset();
    const HRESULT hr = s.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                          reinterpret_cast<void**>(s.client.GetAddressOf()));
    return SUCCEEDED(hr) && s.client ? true : Failed("activate", FAILED(hr) ? hr : E_POINTER);
}

// Event-driven loopback first; an endpoint that refuses it is read every 10 ms instead.
bool OpenStream(Stream& s, HANDLE wake) {
    // Steps run in a fixed order: enumerator, default console render endpoint, client, mix format,
    // Initialize, event handle, capture service, Start. The first failure logs its step and
    // returns false, and the Stream's ComPtrs release whatever was made.
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(&s.enumerator));
    if (FAILED(hr)) return Failed("enumerator", hr);
    hr = s.enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &s.device);
    if (FAILED(hr)) return Failed("default endpoint", hr);
    if (!Activate(s)) return false;
    WAVEFORMATEX* wfx = nullptr;
    hr = s.client->GetMixFormat(&wfx);
    if (FAILED(hr) || !wfx) return Failed("mix format", FAILED(hr) ? hr : E_POINTER);
    s.mix = ReadMixFormat(*wfx);
    // A buffer duration of 0 lets the engine choose the size in event mode.
    hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, kLoopbackEventFlags, 0, 0, wfx, nullptr);
    s.eventMode = SUCCEEDED(hr);
    if (!s.eventMode) {
        // An audio client whose Initialize failed is not asked twice; a fresh one is cheap.
        if (!Activate(s)) {
            // wfx is task memory from GetMixFormat, so it is freed on this early exit as well as
            // below.
            CoTaskMemFree(wfx);
            return false;
        }
        hr = s.client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                  kPollBufferDuration, 0, wfx, nullptr);
    }
    CoTaskMemFree(wfx);
    if (FAILED(hr)) return Failed("initialize", hr);
    // With no wake handle, or with SetEventHandle refused, the stream stays open and Run polls
    // every 10 ms instead.
    if (s.eventMode && (!wake || FAILED(s.client->SetEventHandle(wake)))) s.eventMode = false;
    hr = s.client->GetService(IID_PPV_ARGS(&s.capture));
    if (FAILED(hr)) return Failed("capture service", hr);
    hr = s.client->Start();
    if (FAILED(hr)) return Failed("start", hr);
    return true;
}

// Every packet available now, while not stopped.
void Drain(Stream& s, const PcmCallback& callback, const std::atomic<bool>& stop,
           std::vector<int16_t>& stereo) {
    UINT32 packet = 0;
    // stop_ is checked before each packet, so Stop is not held back by a backlog. A packet size of
    // 0 means nothing is queued until the next period.
    while (!stop && SUCCEEDED(s.capture->GetNextPacketSize(&packet)) && packet != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        // A failed GetBuffer leaves nothing to release, and draining resumes on the next wake.
        if (FAILED(s.capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) return;
        if (frames == 0) {
            s.capture->ReleaseBuffer(0);
            return;
        }
        LARGE_INTEGER now;
        // The timestamp is the performance counter read here when the packet is taken.
        QueryPerformanceCounter(&now);
        // Bytes = frames × blockAlign: 480 frames of 8-byte float stereo make 3840 bytes. A null
        // data pointer becomes an empty span, and the silent flag goes along.
        const size_t bytes = static_cast<size_t>(frames) * s.mix.blockAlign;
        ConvertToS16Stereo(std::span<const uint8_t>(data, data ? bytes : 0), frames, s.mix,
                           flags & AUDCLNT_BUFFERFLAGS_SILENT, stereo);
        // stereo is reused across packets. The buffer is released only after the callback, so its
        // data stays valid while it is converted.
        if (callback) callback(stereo.data(), frames, s.mix.rate, now.QuadPart);
        s.capture->ReleaseBuffer(frames);
    }
}

} // namespace

// Joins the thread so that it never runs past this object.
LoopbackCapture::~LoopbackCapture() {
    Stop();
}

bool LoopbackCapture::Start(PcmCallback callback) {
    // Already running: the current thread and callback stay, and the new callback is dropped.
    if (running_) return true;
    Stop(); // an earlier thread, ended or not, is joined before a new one starts
    callback_ = std::move(callback);
    stop_ = false;
    ended_ = false;
    // Auto-reset and unsignalled, so each SetEvent wakes one wait.
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = std::thread([this] { Run(); });
    // Up to 100 × 5 ms = 500 ms for Run to set running_ (it opened) or ended_ (it gave up).
    for (int i = 0; i < 100 && !running_ && !ended_; ++i) Sleep(5);
    // Still setting up after 500 ms counts as started: the hub's stop will join it.
    return running_ || !ended_;
}

// Can be called when never started or already stopped, because joinable and wake_ guard each step.
// Clearing running_ lets a later Start proceed.
void LoopbackCapture::Stop() {
    stop_ = true;
    if (wake_) SetEvent(wake_);
    if (thread_.joinable()) thread_.join();
    if (wake_) {
        CloseHandle(wake_);
        wake_ = nullptr;
    }
    running_ = false;
}

// The result is kept so CoUninitialize pairs only with a successful CoInitializeEx, S_FALSE
// included.
void LoopbackCapture::Run() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        Stream s;
        if (OpenStream(s, static_cast<HANDLE>(wake_))) {
            DWORD taskIndex = 0;
            // A null task means MMCSS registration failed: the thread runs at normal priority and
            // the revert is skipped.
            HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex);
            LARGE_INTEGER frequency;
            QueryPerformanceFrequency(&frequency);
            HostLog("[audio] WASAPI loopback up: %u Hz, src %u ch / %u-bit %s -> S16 stereo "
                    "(%s, qpf=%llu)\n",
                    s.mix.rate, s.mix.channels, s.mix.bits, s.mix.isFloat ? "float" : "int",
                    s.eventMode ? "event" : "poll",
                    static_cast<unsigned long long>(frequency.QuadPart));
            // Set only after the stream has started, which ends Start's wait with success.
            running_ = true;
            std::vector<int16_t> stereo;
            while (!stop_) {
                if (s.eventMode) {
                    // The 200 ms timeout rechecks stop_ when no buffer event comes; Stop's
                    // SetEvent ends the wait sooner.
                    if (WaitForSingleObject(static_cast<HANDLE>(wake_), 200) == WAIT_TIMEOUT)
                        continue;
                } else {
                    Sleep(10);
                }
                Drain(s, callback_, stop_, stereo);
            }
            // The stream is stopped before the Stream's pointers are released at the end of the
            // scope.
            s.client->Stop();
            if (task) AvRevertMmThreadCharacteristics(task);
        }
        // Also reached when OpenStream fails, so Start sees ended_ without running_ and returns
        // false.
        running_ = false;
    }
    if (SUCCEEDED(com)) CoUninitialize();
    // Set last, after COM teardown, so Start never treats a thread still setting up as ended.
    ended_ = true;
}

} // namespace quillspring
