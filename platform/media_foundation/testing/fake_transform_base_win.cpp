/*
 * Provides the COM plumbing the test transforms share. FakeTransformBase keeps one atomic count
 * that starts at 1 and deletes the object when it reaches 0. Its QueryInterface falls through to
 * the subclass's ExtraInterface hook, and it gives fixed single-stream answers. Subclasses queue
 * FakeTransformOutput records in outputs_. ProcessOutput drains them one per call into the
 * caller's sample and reports each through OutputWritten. A separate class factory wraps a maker
 * function, so registration code can create transforms on demand.
 */
#include "platform/media_foundation/testing/fake_transform_base_win.h"

#include <algorithm>
#include <utility>

#include "common/com_ref_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Counted like the transform: it starts at 1 and deletes itself when Release brings the count to
// 0.
class FakeTransformClassFactory final : public IClassFactory {
public:
    explicit FakeTransformClassFactory(std::function<ComPtr<IMFTransform>()> make)
        : make_(std::move(make)) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    // Aggregation is refused outright. A null from make_ is reported as out of memory. Otherwise
    // the requested interface comes from the transform's own QueryInterface, and the local ComPtr
    // drops its reference on return.
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        const ComPtr<IMFTransform> transform = make_();
        if (!transform) return E_OUTOFMEMORY;
        return transform->QueryInterface(iid, object);
    }
    // Nothing keeps a server alive here, so locking has no effect.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    std::function<ComPtr<IMFTransform>()> make_;
    std::atomic<ULONG> references_{1};
};

} // namespace

// IUnknown and IMFTransform are checked before ExtraInterface, so a subclass cannot replace them.
// Whatever interface is handed out shares this one count.
STDMETHODIMP FakeTransformBase::QueryInterface(REFIID iid, void** object) {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
        *object = static_cast<IMFTransform*>(this);
    } else if (void* extra = ExtraInterface(iid)) {
        *object = extra;
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One AddRef covers every successful branch, including extra interfaces.
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) FakeTransformBase::AddRef() {
    return ++references_;
}

STDMETHODIMP_(ULONG) FakeTransformBase::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

STDMETHODIMP FakeTransformBase::GetStreamLimits(DWORD* inputMinimum, DWORD* inputMaximum,
                                                DWORD* outputMinimum, DWORD* outputMaximum) {
    *inputMinimum = *inputMaximum = *outputMinimum = *outputMaximum = 1;
    return S_OK;
}

STDMETHODIMP FakeTransformBase::GetStreamCount(DWORD* inputs, DWORD* outputs) {
    *inputs = *outputs = 1;
    return S_OK;
}

STDMETHODIMP FakeTransformBase::GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) {
    *info = {};
    return S_OK;
}

STDMETHODIMP FakeTransformBase::GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) {
    *info = {};
    // Tells the caller how large a sample to supply, since the caller owns the samples.
    info->cbSize = outputBufferSize_;
    return S_OK;
}

STDMETHODIMP FakeTransformBase::ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                              DWORD* status) {
    *status = 0;
    // Exactly one output buffer holding a sample is accepted.
    if (count != 1 || buffers[0].pSample == nullptr) return E_INVALIDARG;
    if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = buffers[0].pSample->GetBufferByIndex(0, &buffer);
    BYTE* data = nullptr;
    DWORD capacity = 0;
    if (SUCCEEDED(hr)) hr = buffer->GetMaxLength(&capacity);
    // An output that does not fit stays queued, as a real transform's would.
    if (SUCCEEDED(hr) && outputs_.front().bytes.size() > capacity) hr = MF_E_BUFFERTOOSMALL;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
    // Every failure returns before pop_front, so the front output stays queued. For example, a
    // 1000-byte output offered a buffer with capacity 800 yields MF_E_BUFFERTOOSMALL and is kept
    // for the next call.
    if (FAILED(hr)) return hr;
    const FakeTransformOutput output = std::move(outputs_.front());
    outputs_.pop_front();
    // The copy fits because the size was already checked against capacity.
    std::copy(output.bytes.begin(), output.bytes.end(), data);
    buffer->Unlock();
    // The current length becomes the output's size, so the sample's data ends where the copied
    // bytes end.
    buffer->SetCurrentLength(static_cast<DWORD>(output.bytes.size()));
    // The hook runs after the sample is filled, so a subclass can stamp attributes onto it.
    OutputWritten(buffers[0].pSample, output);
    return S_OK;
}

ComPtr<IClassFactory> MakeFakeTransformClassFactory(std::function<ComPtr<IMFTransform>()> make) {
    return AdoptRef<IClassFactory>(new FakeTransformClassFactory(std::move(make)));
}

} // namespace quillspring
