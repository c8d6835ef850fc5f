// One assigned swap chain's capture: a run thread that binds the render adapter's device to the
// swap chain, takes each new frame, creates the monitor's encoder on the first one, announces the
// stream to the device (Bind), encodes every frame (software: at most about 61 a second), keeps a
// copy of the latest frame to re-encode a still screen every 100 ms, and rebuilds the encoder after
// a device loss. The run thread starts the monitor's pointer thread and owns it: it stops and joins
// it before the run ends, so the pointer thread never outlives the processor.
//
// The framework's swap-chain and hardware-cursor calls come in as function objects (the IddCx
// binding in the driver, fakes in tests). Construction starts the run thread; destruction signals
// it and joins it, and must not happen on either of the processor's threads. The run checks for
// its end before every frame, so a screen that changes faster than frames are encoded still ends
// it within one frame. When the run ends on its own (a framework failure) and the processor still
// owns the swap chain, it deletes it, and the framework assigns a new one later.
//
// The monitor lets go of a processor with Retire, which never waits longer than stopWaitMs: a run
// stuck in an encoder call (or a send) is cut off from the framework, so that the swap chain and
// the monitor can go, and is joined and freed on a thread of its own once the call returns.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <wrl/client.h>

#include "common/slim_shared_mutex_win.h"
#include "common/unique_handle_win.h"
#include "drivers/display/capture/cursor_shape.h"
#include "drivers/display/capture/direct3d_device_win.h"
#include "drivers/display/driver/driver_clock.h"
#include "drivers/display/encoders/frame_encoder.h"
#include "drivers/display/stream/client_connection.h"

namespace quillspring {

struct SwapChainCalls {
    std::function<HRESULT(IDXGIDevice* device)> setDevice;
    // S_OK with the frame's surface, E_PENDING when no new frame is there, or a failure.
    std::function<HRESULT(Microsoft::WRL::ComPtr<IDXGIResource>& surface)> releaseAndAcquire;
    std::function<HRESULT()> finishedProcessingFrame;
    // Deletes the swap chain (WdfObjectDelete); the framework assigns a new one later.
    std::function<void()> deleteSwapChain;
};

// What the driver asks the framework for: colour XOR pointers emulated as masked colour, alpha
// pointers, at most 128 x 128.
struct HardwareCursorCaps {
    uint32_t size = 20;
    uint32_t colorXorSupport = 3;
    bool alphaSupport = true;
    uint32_t maxX = kCursorMaxExtent;
    uint32_t maxY = kCursorMaxExtent;
};

struct HardwareCursorQuery {
    bool visible = false;
    int32_t x = 0;
    int32_t y = 0;
    bool shapeUpdated = false;
    uint32_t shapeId = 0;
    CursorShapeInput shape;
};

struct HardwareCursorCalls {
    std::function<HRESULT(const HardwareCursorCaps& caps, HANDLE newDataEvent)> setup;
    std::function<HRESULT(uint32_t lastShapeId, std::span<uint8_t> shapeBuffer,
                          HardwareCursorQuery& result)>
        query;
};

using EncoderMaker =
    std::function<std::unique_ptr<IFrameEncoder>(ID3D11Device*, const EncoderParams&, EncoderSink)>;

// The stop wait of the processors made from now on; 0 restores the product's. For tests that run
// captures on a loaded machine, where a frame in hand can take longer than on a PC.
void OverrideCaptureStopWaitForTesting(DWORD ms);
DWORD CaptureStopWaitMs();

struct SwapChainProcessorSetup {
    SwapChainCalls swapChain;
    HardwareCursorCalls cursor;
    std::shared_ptr<Direct3DDevice> device;
    HANDLE newFrameEvent = nullptr;               // the framework's
    std::shared_ptr<ClientConnection> connection; // may be empty
    uint32_t fpsNum = 0;                          // the monitor's committed refresh; 0 until known
    uint32_t fpsDen = 0;
    EncoderMaker createEncoder;                               // CreateFrameEncoder when empty
    std::function<std::optional<uint32_t>()> bitrateOverride; // a valid BitrateBps, if set
    DriverClock clock;                                        // the system's when empty
    // How long Retire waits for the run to end. A healthy run ends within one frame and the
    // encoder's teardown (a hardware encoder drains for up to 300 ms).
    DWORD stopWaitMs = CaptureStopWaitMs();
};

class SwapChainProcessor {
public:
    explicit SwapChainProcessor(SwapChainProcessorSetup setup);
    ~SwapChainProcessor();
    SwapChainProcessor(const SwapChainProcessor&) = delete;
    SwapChainProcessor& operator=(const SwapChainProcessor&) = delete;

    // The swap chain stays the framework's: the processor will not delete it (monitor departure).
    void ReleaseSwapChainOwnership() { ownsSwapChain_ = false; }
    // Signals the run and the pointer thread to end; returns at once.
    void RequestStop();
    // Stops the processor, waiting at most its stopWaitMs. A run still busy then makes no
    // framework call after this returns, and its processor is destroyed on a thread of its own
    // when the run ends. Any thread but the processor's own.
    static void Retire(std::unique_ptr<SwapChainProcessor> processor);
    // Pointer threads running in this process, for tests of their lifetime.
    static int LivePointerThreads();

private:
    struct RunState;

    // Puts every framework call of setup_ behind the gate.
    void GateFrameworkCalls();
    // Waits for calls inside the framework to return; later ones fail without reaching it.
    void ShutFrameworkGate();
    void Run();
    void RunCore(RunState& state);
    void StartPointerThread();
    void StopPointerThread();
    void RunHardwareCursor();
    void HandleFrame(RunState& state, ID3D11Texture2D* frame);
    void CreateEncoder(RunState& state, ID3D11Texture2D* frame);
    void EncodeFrame(RunState& state, ID3D11Texture2D* texture, int64_t time);
    int64_t Now() const;

    SwapChainProcessorSetup setup_;
    std::atomic<bool> ownsSwapChain_{true};
    SlimSharedMutex frameworkGate_; // shared by each framework call, exclusive to shut it
    bool frameworkShut_ = false;    // guarded by frameworkGate_
    UniqueHandle terminate_;        // manual-reset: ends the run
    UniqueHandle runEnded_;         // manual-reset: set by the run thread as its last step
    UniqueHandle pointerStop_;      // manual-reset: ends the pointer thread
    UniqueHandle pointerData_;      // auto-reset: the framework's new pointer data
    const bool eventsReady_;        // all four exist; without them the run ends at once
    std::atomic<uint32_t> sinkFrames_{0};
    std::atomic<uint64_t> sinkBytes_{0};
    std::thread pointerThread_; // started and joined by the run thread only
    std::thread runThread_;     // last: started once everything above exists
};

} // namespace quillspring
