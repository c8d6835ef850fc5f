/*
 * Runs one swap chain's capture on its own thread: each acquired frame goes to an encoder built
 * from the first frame, and a copy of the latest frame is kept for re-encoding while the screen is
 * still. Every framework call in setup_ is wrapped behind a shared gate, so Retire can cut a stuck
 * run off from the framework while the run keeps its own device, encoder and connection. Run owns
 * the per-run RunState, starts the pointer thread after SetDevice, stops it before deleting the
 * swap chain, and sets runEnded_ as its last step for Retire to wait on.
 */
#include "drivers/display/capture/swap_chain_processor_win.h"

#include <avrt.h>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "common/text_kit.h"
#include "drivers/display/capture/capture_policy.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/encoder_backends_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Bounds one idle wait, so with no new frame the held frame's timing is checked about every 16 ms.
constexpr DWORD kFrameWaitMs = 16;
constexpr DWORD kStopWaitMs = 1000;
// 0 means no override.
std::atomic<DWORD> stopWaitOverrideMs{0};
constexpr HRESULT kPending = static_cast<HRESULT>(0x8000000A); // E_PENDING

// Counted by the encoder's sink, which a hardware encoder calls from its own threads; shared so
// that a late call never reaches a processor that is gone.
struct SinkCounters {
    std::atomic<uint32_t> frames{0};
    std::atomic<uint64_t> bytes{0};
};

// Only these two results make EncodeFrame drop the encoder and held texture; other encode failures
// keep the encoder.
bool IsDeviceLoss(HRESULT hr) {
    return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET;
}

// The swap chain's run ends on a failed framework call: said once, as it ends.
void LogCaptureEnd(const char* call, HRESULT hr) {
    DriverLog("[quillspring] capture: %s failed hr=0x%08lx -> the capture of this swap chain "
              "ends\n",
              call, static_cast<unsigned long>(hr));
}

} // namespace

// Lives on the run thread's stack for one run; only the run thread touches it, except sink, which
// the encoder's threads also update.
struct SwapChainProcessor::RunState {
    std::unique_ptr<IFrameEncoder> encoder;
    // Set before CreateEncoder is tried, so a failed creation is not retried every frame; a device
    // loss or an HEVC upgrade clears it.
    bool encoderReady = false;
    bool bound = false;
    uint32_t boundCodec = kCodecH264;
    bool hevcUpgraded = false;
    bool forceHevc = false;
    // Copy of the latest frame, re-encoded when no new frame comes.
    ComPtr<ID3D11Texture2D> held;
    int64_t lastEncode = 0;
    // True when the newest frame was held back instead of encoded, so the idle path owes it an
    // encode.
    bool heldPending = false;
    CaptureIntervals intervals;
    CaptureCounters counters;
    std::shared_ptr<SinkCounters> sink = std::make_shared<SinkCounters>();
    OnceFlag heldTextureFailure;
};

void OverrideCaptureStopWaitForTesting(DWORD ms) {
    stopWaitOverrideMs.store(ms);
}

DWORD CaptureStopWaitMs() {
    const DWORD ms = stopWaitOverrideMs.load();
    return ms != 0 ? ms : kStopWaitMs;
}

// The events, the gate and the defaults must all be in place before the thread starts, since Run
// reads eventsReady_ and the pointer thread waits on pointerStop_ and pointerData_.
SwapChainProcessor::SwapChainProcessor(SwapChainProcessorSetup setup)
    : setup_(std::move(setup)), terminate_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      runEnded_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      pointerStop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      pointerData_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      eventsReady_(terminate_ && runEnded_ && pointerStop_ && pointerData_) {
    if (!eventsReady_) {
        DriverLog("[quillspring] capture: CreateEventW failed err=%lu -> no capture on this swap "
                  "chain\n",
                  GetLastError());
    }
    // Wrapped before the run thread starts, so no framework call bypasses the gate.
    GateFrameworkCalls();
    if (!setup_.createEncoder) {
        setup_.createEncoder = [](ID3D11Device* device, const EncoderParams& params,
                                  EncoderSink sink) {
            return CreateFrameEncoder(device, params, std::move(sink));
        };
    }
    // A clock without a performance counter is treated as empty and replaced whole.
    if (!setup_.clock.performanceCounter) setup_.clock = SystemDriverClock();
    runThread_ = std::thread([this] { Run(); });
}

// Joining the run also waits for the pointer thread, which the run joins; only then do the
// connection and device go.
SwapChainProcessor::~SwapChainProcessor() {
    RequestStop();
    if (runThread_.joinable()) runThread_.join();
    setup_.connection.reset();
    setup_.device.reset();
}

void SwapChainProcessor::RequestStop() {
    SetEvent(terminate_.get());
    SetEvent(pointerStop_.get());
}

// A run that ends in time is joined and freed here when processor goes out of scope.
void SwapChainProcessor::Retire(std::unique_ptr<SwapChainProcessor> processor) {
    if (!processor) return;
    processor->RequestStop();
    const DWORD waitMs = processor->setup_.stopWaitMs;
    // Without its events the run ended at once; destroying the processor joins it.
    if (!processor->eventsReady_) return;
    if (WaitForSingleObject(processor->runEnded_.get(), waitMs) == WAIT_OBJECT_0) return;
    // The framework frees the swap chain and the monitor once its callback or the departure
    // returns, so the stuck run must never reach them again; its encoder, device and connection
    // are its own and stay valid until it ends.
    processor->ShutFrameworkGate();
    DriverLog("[quillspring] capture: the run did not end within %lu ms (an encoder call or a send "
              "is stuck) -> cut off from the swap chain, it ends on its own\n",
              static_cast<unsigned long>(waitMs));
    // Freed on the system's thread pool, which may wait there as long as the stuck call takes; a
    // detached std::thread could crash the C runtime's thread start if the call returned at once.
    SwapChainProcessor* stuck = processor.release();
    // A lambda without captures converts to the thread pool's plain callback pointer; stuck comes
    // back as context.
    const auto free = [](PTP_CALLBACK_INSTANCE instance, void* context) {
        CallbackMayRunLong(instance);
        delete static_cast<SwapChainProcessor*>(context);
    };
    if (!TrySubmitThreadpoolCallback(free, stuck, nullptr)) {
        // Leaked rather than waited for: nobody may block on it.
        DriverLog("[quillspring] capture: no thread to free the stuck run err=%lu\n",
                  GetLastError());
    }
}

// Each wrapper holds the gate shared for its whole call, so ShutFrameworkGate's exclusive lock
// waits for calls in flight to return.
void SwapChainProcessor::GateFrameworkCalls() {
    // Returned in place of the call once the gate is shut; it tests FAILED and is not kPending, so
    // the run ends as on any framework failure.
    constexpr HRESULT kShut = E_ABORT;
    SwapChainCalls& chain = setup_.swapChain;
    const auto gated = [this](const auto& call) -> HRESULT {
        std::shared_lock<SlimSharedMutex> open(frameworkGate_);
        return frameworkShut_ ? kShut : call();
    };
    // Empty calls stay empty, so checks such as the pointer thread's test of setup_.cursor.setup
    // still see them as missing.
    if (chain.setDevice) {
        chain.setDevice = [gated, call = std::move(chain.setDevice)](IDXGIDevice* device) {
            return gated([&] { return call(device); });
        };
    }
    if (chain.releaseAndAcquire) {
        chain.releaseAndAcquire =
            [gated, call = std::move(chain.releaseAndAcquire)](ComPtr<IDXGIResource>& surface) {
                return gated([&] { return call(surface); });
            };
    }
    if (chain.finishedProcessingFrame) {
        chain.finishedProcessingFrame = [gated, call = std::move(chain.finishedProcessingFrame)] {
            return gated([&] { return call(); });
        };
    }
    // Deleting through the gate means a cut-off run never deletes a swap chain the framework has
    // already freed.
    if (chain.deleteSwapChain) {
        chain.deleteSwapChain = [gated, call = std::move(chain.deleteSwapChain)] {
            (void)gated([&] {
                call();
                return S_OK;
            });
        };
    }
    HardwareCursorCalls& cursor = setup_.cursor;
    if (cursor.setup) {
        cursor.setup = [gated, call = std::move(cursor.setup)](const HardwareCursorCaps& caps,
                                                               HANDLE event) {
            return gated([&] { return call(caps, event); });
        };
    }
    if (cursor.query) {
        cursor.query = [gated, call = std::move(cursor.query)](uint32_t lastShapeId,
                                                               std::span<uint8_t> buffer,
                                                               HardwareCursorQuery& result) {
            return gated([&] { return call(lastShapeId, buffer, result); });
        };
    }
}

void SwapChainProcessor::ShutFrameworkGate() {
    std::unique_lock<SlimSharedMutex> shut(frameworkGate_);
    frameworkShut_ = true;
}

int64_t SwapChainProcessor::Now() const {
    return static_cast<int64_t>(setup_.clock.performanceCounter());
}

void SwapChainProcessor::Run() {
    DWORD taskIndex = 0;
    // Registers the run thread with MMCSS under the Distribution task; when that fails, the handle
    // is null and the revert is skipped.
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Distribution", &taskIndex);
    RunState state;
    // An exception from RunCore is logged and handled like any other end of the run, so the
    // teardown below still happens.
    try {
        if (eventsReady_) RunCore(state);
    } catch (...) {
        DriverLog("[quillspring] SwapChainProcessor: unhandled exception in RunCore; tearing down "
                  "swap-chain to recover\n");
    }
    try {
        // In its own try, so a throwing encoder teardown cannot skip the steps after it.
        state.encoder.reset();
    } catch (...) {
        DriverLog("[quillspring] SwapChainProcessor: unhandled exception in RunCore; tearing down "
                  "swap-chain to recover\n");
    }
    // The pointer thread is this thread's: it ends before the processor can be freed.
    StopPointerThread();
    // exchange clears ownership as it reads it, so the run deletes the swap chain at most once,
    // and not after ReleaseSwapChainOwnership.
    if (ownsSwapChain_.exchange(false) && setup_.swapChain.deleteSwapChain) {
        setup_.swapChain.deleteSwapChain();
    }
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
    // Retire's wait ends here; nothing of the processor may be touched after this.
    SetEvent(runEnded_.get());
}

void SwapChainProcessor::StartPointerThread() {
    if (pointerThread_.joinable()) return;
    pointerThread_ = std::thread([this] { RunHardwareCursor(); });
}

void SwapChainProcessor::StopPointerThread() {
    // Set again because the run can end on its own, without RequestStop.
    SetEvent(pointerStop_.get());
    if (pointerThread_.joinable()) pointerThread_.join();
}

void SwapChainProcessor::RunCore(RunState& state) {
    ComPtr<IDXGIDevice> dxgiDevice;
    // Without a device there is no SetDevice and no pointer thread.
    if (!setup_.device) return;
    if (const HRESULT hr = setup_.device->device.As(&dxgiDevice); FAILED(hr)) {
        LogCaptureEnd("IDXGIDevice query", hr);
        return;
    }
    if (const HRESULT hr = setup_.swapChain.setDevice(dxgiDevice.Get()); FAILED(hr)) {
        LogCaptureEnd("SetDevice", hr);
        return;
    }
    StartPointerThread();

    // Ticks per second, used for the once-a-second diagnostics line and for the intervals the idle
    // decisions use.
    const int64_t frequency = static_cast<int64_t>(setup_.clock.performanceFrequency());
    state.intervals = CaptureIntervalsFor(frequency);
    int64_t lastLine = Now();
    const HANDLE waits[] = {setup_.newFrameEvent, terminate_.get()};
    // Checked before every frame: when each frame takes longer than the screen's refresh, a new
    // one is always waiting and the wait below is never reached.
    while (WaitForSingleObject(terminate_.get(), 0) == WAIT_TIMEOUT) {
        // At 10,000,000 ticks a second, a line is written once Now is 10,000,000 ticks past
        // lastLine, and exchange resets the sink counters as it reads them.
        if (frequency > 0 && Now() - lastLine >= frequency) {
            DriverLog("%s", CaptureDiagLine(state.counters, state.sink->frames.exchange(0),
                                            state.sink->bytes.exchange(0))
                                .c_str());
            state.counters = {};
            lastLine = Now();
        }
        ComPtr<IDXGIResource> surface;
        // Releases the previous frame and acquires the next; kPending means no new frame yet.
        const HRESULT acquired = setup_.swapChain.releaseAndAcquire(surface);
        if (acquired == kPending) {
            ++state.counters.pending;
            const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kFrameWaitMs);
            if (wait == WAIT_OBJECT_0) continue;
            if (wait != WAIT_TIMEOUT) return; // terminate, or a failed wait
            // Nothing to re-encode until an encoder and a held copy exist.
            if (!state.encoder || !state.held) continue;
            const int64_t now = Now();
            // Any action but Wait encodes the held copy; only Repeat counts as a repeat, and
            // either way the held frame is no longer owed.
            const IdleAction action =
                DecideOnIdle(state.intervals, now, state.lastEncode, state.heldPending);
            if (action == IdleAction::Wait) continue;
            EncodeFrame(state, state.held.Get(), now);
            if (action == IdleAction::Repeat) ++state.counters.repeats;
            state.heldPending = false;
            continue;
        }
        if (FAILED(acquired)) {
            LogCaptureEnd("ReleaseAndAcquireBuffer", acquired);
            return;
        }
        ++state.counters.presents;
        ComPtr<ID3D11Texture2D> frame;
        // A surface that is not a texture is skipped but still released and finished like any
        // frame.
        if (surface && SUCCEEDED(surface.As(&frame))) HandleFrame(state, frame.Get());
        // Both references are dropped before FinishedProcessingFrame, so no surface of a finished
        // frame stays held.
        frame.Reset();
        surface.Reset();
        if (const HRESULT hr = setup_.swapChain.finishedProcessingFrame(); FAILED(hr)) {
            LogCaptureEnd("FinishedProcessingFrame", hr);
            return;
        }
    }
}

void SwapChainProcessor::HandleFrame(RunState& state, ID3D11Texture2D* frame) {
    const uint32_t features = setup_.connection ? setup_.connection->ClientFeatures() : 0;
    // When ShouldUpgradeToHevc approves, the encoder is dropped and rebuilt below with HEVC
    // forced; hevcUpgraded goes back into later checks.
    if (ShouldUpgradeToHevc(state.bound, state.hevcUpgraded, state.boundCodec, features)) {
        state.hevcUpgraded = true;
        state.forceHevc = true;
        state.encoder.reset();
        state.encoderReady = false;
        DriverLog("[quillspring] late HEVC caps -> upgrading H.264 -> HEVC\n");
    }
    if (!state.encoderReady) {
        state.encoderReady = true;
        CreateEncoder(state, frame);
    }
    if (state.encoder) {
        const int64_t now = Now();
        // A frame held back here is not lost: heldPending lets the idle path encode the copy made
        // below.
        if (HoldNewFrame(state.intervals, state.encoder->Backend(), now, state.lastEncode)) {
            state.heldPending = true;
        } else {
            EncodeFrame(state, frame, now);
            state.heldPending = false;
        }
    }
    if (!state.encoder) return;
    // The held texture takes the frame's description as a plain default-usage texture, so
    // CopyResource can fill it on every frame.
    if (!state.held) {
        D3D11_TEXTURE2D_DESC desc{};
        frame->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.CPUAccessFlags = 0;
        desc.MiscFlags = 0;
        const HRESULT hr = setup_.device->device->CreateTexture2D(&desc, nullptr, &state.held);
        if (FAILED(hr)) {
            // Tried again with the next frame; said once per run.
            if (state.heldTextureFailure.First()) {
                DriverLog("[quillspring] capture: CreateTexture2D for the held frame failed "
                          "hr=0x%08lx -> a still screen is not re-encoded\n",
                          static_cast<unsigned long>(hr));
            }
            return;
        }
    }
    // Copied after encoding, so while the held texture exists it matches the newest frame, encoded
    // or not.
    setup_.device->context->CopyResource(state.held.Get(), frame);
}

// Built from the frame's size, the monitor refresh, an optional bitrate override and the codec
// chosen from the client's features.
void SwapChainProcessor::CreateEncoder(RunState& state, ID3D11Texture2D* frame) {
    D3D11_TEXTURE2D_DESC desc{};
    frame->GetDesc(&desc);
    const std::optional<uint32_t> bitrate =
        setup_.bitrateOverride ? setup_.bitrateOverride() : std::nullopt;
    if (bitrate) DriverLog("[quillspring] encoder bitrate override: %u bps (registry)\n", *bitrate);
    const ClientConnection* connection = setup_.connection.get();
    const uint32_t features = connection ? connection->ClientFeatures() : 0;
    EncoderParams params = CaptureEncoderParams(
        desc.Width, desc.Height, setup_.fpsNum, setup_.fpsDen, bitrate,
        StreamCodecFor(state.forceHevc, state.bound, state.boundCodec, features));

    // Captured by value, so a sink call from the encoder's threads after the run has ended still
    // finds valid counters and connection.
    std::shared_ptr<SinkCounters> counters = state.sink;
    std::shared_ptr<ClientConnection> sinkConnection = setup_.connection;
    EncoderSink sink = [counters, sinkConnection](const EncodedFrame& encoded) {
        counters->frames.fetch_add(1);
        counters->bytes.fetch_add(encoded.data.size());
        if (sinkConnection) sinkConnection->SubmitFrame(encoded);
    };
    state.encoder = setup_.createEncoder(setup_.device->device.Get(), params, std::move(sink));

    // The codec announced is the one the encoder produces, H.264 when no encoder was created.
    params.codec = state.encoder ? state.encoder->Codec() : kCodecH264;
    params.encoderKind = static_cast<uint8_t>(EncoderKindOfBackend(state.encoder.get()));
    state.forceHevc = false;
    // Bind goes out for the first encoder and again only when the codec changes, such as after the
    // HEVC upgrade.
    if (setup_.connection && (!state.bound || params.codec != state.boundCodec)) {
        // A failed Bind has logged and ended the connection; the frames then go nowhere.
        (void)setup_.connection->Bind(params);
        state.bound = true;
        state.boundCodec = params.codec;
    }
    if (state.encoder && setup_.connection) {
        // A new encoder starts with the client's current viewport; later changes arrive through
        // EncodeFrame.
        state.encoder->SetViewport(setup_.connection->CurrentViewport());
    }
    DriverLog(state.encoder ? "[quillspring][diag] encoder created -> frames will stream\n"
                            : "[quillspring][diag] encoder NULL -> Hello sent but NO frames will "
                              "stream\n");
}

void SwapChainProcessor::EncodeFrame(RunState& state, ID3D11Texture2D* texture, int64_t time) {
    ClientConnection* connection = setup_.connection.get();
    if (connection != nullptr) {
        // Keyframe and viewport requests are taken from the connection right before each encode.
        if (connection->TakeKeyframeRequest()) state.encoder->RequestKeyframe();
        Viewport requested;
        if (connection->TakePendingViewport(requested)) {
            state.encoder->SetViewport(requested);
            state.encoder->RequestKeyframe();
            // The ack tells what the encoder applies, which for NVENC is the whole monitor.
            const Viewport applied = AppliedViewport(state.encoder->Backend(), requested);
            connection->SendViewportAckIfBound(applied);
            DriverLog("%s", ViewportLogLine(requested, applied).c_str());
        }
    }
    const HRESULT hr = state.encoder->Encode(texture, time);
    ++state.counters.encodes;
    if (SUCCEEDED(hr)) ++state.counters.encodesOk;
    // encoderReady false makes the next frame build a new encoder and a new held texture.
    if (IsDeviceLoss(hr)) {
        state.encoder.reset();
        state.encoderReady = false;
        state.held.Reset();
    }
    // Records when the encode finished, not the time passed in, so a slow encode pushes the next
    // idle decision back.
    state.lastEncode = Now();
}

} // namespace quillspring
