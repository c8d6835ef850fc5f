/*
 * Drives a Media Foundation transform in asynchronous mode as its IMFAsyncCallback, with its own
 * COM reference count. Start arms the first BeginGetEvent and each handled event re-arms it.
 * Need-input events give the queue a credit to feed a waiting sample, and have-output events pull
 * one encoded sample through ProcessOneOutput to the sink. Drain-complete events, or any failure
 * to get or re-arm an event, stop listening. Submit, the event handlers and StopAndDrain share
 * mutex_, so queue state and the hand-off of output to the sink never interleave.
 */
#include "drivers/display/encoders/qsv_async_pump_win.h"

#include <codecapi.h>

#include "common/com_ref_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/encoders/mf_support_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {

QsvAsyncPump::QsvAsyncPump(QsvPumpConfig config)
    : config_(std::move(config)), drainComplete_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

QsvAsyncPump::~QsvAsyncPump() = default;

STDMETHODIMP QsvAsyncPump::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFAsyncCallback)) {
        *object = static_cast<IMFAsyncCallback*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) QsvAsyncPump::AddRef() {
    return ++references_;
}

// The object deletes itself when the last reference goes, so it must be created on the heap and
// never used after the final Release.
STDMETHODIMP_(ULONG) QsvAsyncPump::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

HRESULT QsvAsyncPump::Start() {
    return config_.events->BeginGetEvent(this, nullptr);
}

// Builds the queue's hooks on demand; both capture this, so they are valid only while the pump
// lives. Without a codec API the key frame hook stays empty.
QsvPumpQueue<ComPtr<IMFSample>>::Port QsvAsyncPump::Port() {
    QsvPumpQueue<ComPtr<IMFSample>>::Port port;
    if (config_.codecApi) {
        port.forceKeyFrame = [this] {
            SetCodecValue(config_.codecApi.Get(), {CodecSetting::ForceKeyFrame, false, 1});
        };
    }
    port.processInput = [this](ComPtr<IMFSample>& sample) -> HResult {
        return config_.transform->ProcessInput(config_.inputId, sample.Get(), 0);
    };
    return port;
}

void QsvAsyncPump::Submit(ComPtr<IMFSample> sample, int64_t timestamp, bool forceKeyFrame) {
    std::lock_guard lock(mutex_);
    // A fresh Port is passed on each call, so the queue can feed the sample straight to the
    // transform if a credit is already waiting.
    queue_.Submit(std::move(sample), timestamp, forceKeyFrame, Port());
}

// The queue is stopped under the lock before the drain command is sent, so output handled
// afterwards sees Stopped and is dropped.
void QsvAsyncPump::StopAndDrain(DWORD drainWaitMs) {
    {
        std::lock_guard lock(mutex_);
        queue_.Stop();
    }
    config_.transform->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    // The wait is bounded by drainWaitMs, so a transform that never signals completion cannot hold
    // the caller longer than that.
    if (drainComplete_) WaitForSingleObject(drainComplete_.get(), drainWaitMs);
}

STDMETHODIMP QsvAsyncPump::Invoke(IMFAsyncResult* result) {
    ComPtr<IMFMediaEvent> event;
    // When the event cannot be read, the pump stops listening and does not re-arm; the method
    // still returns S_OK.
    if (FAILED(config_.events->EndGetEvent(result, &event))) {
        EndListening();
        return S_OK;
    }
    stats_.events.fetch_add(1);
    MediaEventType type = MEUnknown;
    event->GetType(&type);
    switch (type) {
    case METransformNeedInput: {
        std::lock_guard lock(mutex_);
        queue_.AddCredit(Port());
        break;
    }
    case METransformHaveOutput:
        stats_.haveOut.fetch_add(1);
        ProcessOneOutput();
        break;
    // Returns without re-arming: after a drain completes, no further events are requested.
    case METransformDrainComplete:
        EndListening();
        return S_OK;
    default:
        break;
    }
    // Every other event, handled or ignored, re-arms the listener; a failure to re-arm ends
    // listening.
    if (FAILED(config_.events->BeginGetEvent(this, nullptr))) EndListening();
    return S_OK;
}

void QsvAsyncPump::ProcessOneOutput() {
    ComPtr<IMFSample> ownSample;
    // When the transform does not allocate output, a sample with a buffer of outputBufferSize is
    // created outside the lock; if allocation fails, the sample passed on may be null or have no
    // buffer.
    if (!config_.transformProvidesSamples) {
        ComPtr<IMFMediaBuffer> buffer;
        if (SUCCEEDED(MFCreateSample(&ownSample)) &&
            SUCCEEDED(MFCreateMemoryBuffer(config_.outputBufferSize, &buffer))) {
            ownSample->AddBuffer(buffer.Get());
        }
    }
    EncodedFrame frame;
    {
        std::lock_guard lock(mutex_);
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = config_.outputId;
        output.pSample = ownSample.Get();
        DWORD status = 0;
        const HRESULT hr = config_.transform->ProcessOutput(0, 1, &output, &status);
        // The event collection the transform may return is adopted so it is released on every
        // return path.
        const ComPtr<IMFCollection> events = AdoptRef(output.pEvents);
        // A sample the transform made is ours to release, on every path below.
        const ComPtr<IMFSample> provided =
            config_.transformProvidesSamples ? AdoptRef(output.pSample) : nullptr;
        // On a format change the first available output type is reapplied with the configured
        // bitrate and no frame is produced; only the first outcome is logged.
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            ComPtr<IMFMediaType> type;
            HRESULT set = config_.transform->GetOutputAvailableType(config_.outputId, 0, &type);
            if (SUCCEEDED(set)) set = type->SetUINT32(MF_MT_AVG_BITRATE, config_.bitrateBps);
            if (SUCCEEDED(set))
                set = config_.transform->SetOutputType(config_.outputId, type.Get(), 0);
            if (!streamChangeLogged_) {
                streamChangeLogged_ = true;
                DriverLog("[quillspring] QSV STREAM_CHANGE -> renegotiated output, SetOutputType "
                          "0x%08lX\n",
                          static_cast<unsigned long>(set));
            }
            return;
        }
        if (FAILED(hr) || output.pSample == nullptr) return;
        const bool copied = SUCCEEDED(CopySampleBytes(output.pSample, frame.data, frame.keyframe));
        // The timestamp is taken whether or not the copy worked, so each output produced consumes
        // one queued timestamp.
        frame.timestamp = queue_.TakeOutputTimestamp();
        // Output drained after a stop belongs to a stream that has ended. It is handed on under
        // the lock the stop takes, so a stop that has returned can no longer be followed by a
        // frame of the old stream (after the next stream's announcement). The sink only queues.
        if (copied && !frame.data.empty() && !queue_.Stopped()) {
            stats_.procOutOk.fetch_add(1);
            if (config_.sink) config_.sink(frame);
        }
    }
}

} // namespace quillspring
