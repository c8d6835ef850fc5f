// The event pump of an asynchronous hardware encoder transform. The transform announces through
// media events when it wants input and when output is ready; the pump receives them on Media
// Foundation's work-queue threads, one event at a time, feeds queued inputs and hands output to
// its own copy of the sink (on that work-queue thread).
//
// The encoder submits on the capture thread and stops the pump at teardown: a stopped pump feeds
// nothing and delivers nothing, so output the transform produces while draining after a stop or
// rebuild never reaches the device between the frames of the next stream. The pump is reference
// counted; it frees itself when the encoder and Media Foundation have let go of it.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>

#include <atomic>
#include <mutex>
#include <wrl/client.h>

#include "common/unique_handle_win.h"
#include "drivers/display/encoders/encoder_types.h"
#include "drivers/display/encoders/qsv_pump_queue.h"

namespace quillspring {

struct QsvPumpConfig {
    Microsoft::WRL::ComPtr<IMFTransform> transform;
    Microsoft::WRL::ComPtr<IMFMediaEventGenerator> events;
    Microsoft::WRL::ComPtr<ICodecAPI> codecApi; // may be empty
    EncoderSink sink;
    bool transformProvidesSamples = false;
    DWORD outputBufferSize = 0;
    DWORD inputId = 0;
    DWORD outputId = 0;
    uint32_t bitrateBps = 0; // set again on a renegotiated output type
};

class QsvAsyncPump final : public IMFAsyncCallback {
public:
    // Starts with one reference, the caller's.
    explicit QsvAsyncPump(QsvPumpConfig config);

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetParameters(DWORD*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(IMFAsyncResult* result) override;

    // Asks for the transform's first event.
    HRESULT Start();
    // Queues one input; the sample reference is the pump's from here on.
    void Submit(Microsoft::WRL::ComPtr<IMFSample> sample, int64_t timestamp, bool forceKeyFrame);
    // Stops feeding and delivering, releases waiting inputs, asks the transform to drain and waits
    // at most drainWaitMs for it to finish.
    void StopAndDrain(DWORD drainWaitMs);

    const QsvPumpStats& Stats() const { return stats_; }

private:
    ~QsvAsyncPump();
    QsvPumpQueue<Microsoft::WRL::ComPtr<IMFSample>>::Port Port();
    void ProcessOneOutput();
    void EndListening() { SetEvent(drainComplete_.get()); }

    const QsvPumpConfig config_;
    std::atomic<ULONG> references_{1};
    QsvPumpStats stats_;
    std::mutex mutex_; // the queue; held across ProcessInput and ProcessOutput
    QsvPumpQueue<Microsoft::WRL::ComPtr<IMFSample>> queue_{stats_};
    bool streamChangeLogged_ = false;
    UniqueHandle drainComplete_; // null when it could not be made: the drain wait is skipped
};

} // namespace quillspring
