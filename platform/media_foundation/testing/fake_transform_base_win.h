// What every scripted Media Foundation transform of the tests shares: a reference-counted,
// one-in, one-out IMFTransform that answers E_NOTIMPL or a plain default to whatever a test does
// not script, hands out queued outputs through ProcessOutput, and the class factory that makes
// transforms for MFTRegisterLocal or CoRegisterClassObject.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>
#include <wrl/client.h>

namespace quillspring {

// One access unit a fake transform has made and not yet handed out.
struct FakeTransformOutput {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// A transform whose count starts at 1. A subclass that adds interfaces answers them in
// ExtraInterface and, being derived from their bases too, forwards its IUnknown to this class.
class FakeTransformBase : public IMFTransform {
public:
    explicit FakeTransformBase(DWORD outputBufferSize) : outputBufferSize_(outputBufferSize) {}
    virtual ~FakeTransformBase() = default;
    FakeTransformBase(const FakeTransformBase&) = delete;
    FakeTransformBase& operator=(const FakeTransformBase&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IMFTransform: one stream each way, no stream attributes, no input types offered.
    STDMETHODIMP GetStreamLimits(DWORD* inputMinimum, DWORD* inputMaximum, DWORD* outputMinimum,
                                 DWORD* outputMaximum) override;
    STDMETHODIMP GetStreamCount(DWORD* inputs, DWORD* outputs) override;
    STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) override;
    // Samples are the caller's, of outputBufferSize bytes.
    STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override;
    STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return MF_E_NO_MORE_TYPES;
    }
    STDMETHODIMP GetOutputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return MF_E_NO_MORE_TYPES;
    }
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
    // The oldest queued output into the caller's one sample (its first buffer), then
    // OutputWritten; MF_E_TRANSFORM_NEED_MORE_INPUT when none waits.
    STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                               DWORD* status) override;

protected:
    // Another interface this transform answers for iid, or null.
    virtual void* ExtraInterface(REFIID) { return nullptr; }
    // Called with each output written into a sample.
    virtual void OutputWritten(IMFSample*, const FakeTransformOutput&) {}

    std::deque<FakeTransformOutput> outputs_;

private:
    const DWORD outputBufferSize_;
    std::atomic<ULONG> references_{1};
};

// A class factory whose instances come from make (null: out of memory); it allows no aggregation.
Microsoft::WRL::ComPtr<IClassFactory>
MakeFakeTransformClassFactory(std::function<Microsoft::WRL::ComPtr<IMFTransform>()> make);

} // namespace quillspring
