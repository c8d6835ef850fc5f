#include "host/audio/testing/fake_aac_transform_win.h"

#include <mferror.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>

namespace quillspring::testing {
namespace {

using Microsoft::WRL::ComPtr;

std::string Describe(IMFMediaType* type) {
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    char text[200];
    if (subtype == MFAudioFormat_AAC) {
        std::snprintf(text, sizeof text, "AAC bits=%u rate=%u ch=%u bytes=%u payload=%u level=0x%x",
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_NUM_CHANNELS, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0),
                      MFGetAttributeUINT32(type, MF_MT_AAC_PAYLOAD_TYPE, 99),
                      MFGetAttributeUINT32(type, MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, 0));
    } else if (subtype == MFAudioFormat_PCM) {
        std::snprintf(text, sizeof text, "PCM bits=%u rate=%u ch=%u block=%u avg=%u independent=%u",
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_NUM_CHANNELS, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT, 0),
                      MFGetAttributeUINT32(type, MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 0),
                      MFGetAttributeUINT32(type, MF_MT_ALL_SAMPLES_INDEPENDENT, 0));
    } else {
        std::snprintf(text, sizeof text, "other");
    }
    return text;
}

class FakeAac final : public IMFTransform {
public:
    explicit FakeAac(FakeAacScript& script) : script_(script) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *object = static_cast<IMFTransform*>(this);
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

    STDMETHODIMP GetStreamLimits(DWORD* a, DWORD* b, DWORD* c, DWORD* d) override {
        *a = *b = *c = *d = 1;
        return S_OK;
    }
    STDMETHODIMP GetStreamCount(DWORD* in, DWORD* out) override {
        *in = *out = 1;
        return S_OK;
    }
    STDMETHODIMP GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO* info) override {
        *info = {};
        return S_OK;
    }
    STDMETHODIMP GetOutputStreamInfo(DWORD, MFT_OUTPUT_STREAM_INFO* info) override {
        *info = {};
        info->cbSize = 768;
        return S_OK;
    }
    STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
        if (!attributes_) MFCreateAttributes(&attributes_, 1);
        *attributes = attributes_.Get();
        if (*attributes) (*attributes)->AddRef();
        Record("GetAttributes");
        return attributes_ ? S_OK : E_FAIL;
    }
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
    STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        Record("SetInputType " + Describe(type));
        inputSet_ = true;
        return S_OK;
    }
    STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        const bool refuse = script_.refuseOutputType || (script_.inputTypeFirst && !inputSet_);
        Record(std::string(refuse ? "SetOutputType refused " : "SetOutputType ") + Describe(type));
        return refuse ? MF_E_INVALIDMEDIATYPE : S_OK;
    }
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        char text[32];
        std::snprintf(text, sizeof text, "Message 0x%x", static_cast<unsigned>(message));
        Record(text);
        return S_OK;
    }

    STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        {
            std::lock_guard lock(script_.mutex);
            if (script_.notAccepting > 0 && !outputs_.empty()) {
                --script_.notAccepting;
                script_.calls.push_back("ProcessInput NOTACCEPTING");
                return MF_E_NOTACCEPTING;
            }
        }
        LONGLONG time = -1, duration = -1;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        DWORD length = 0;
        sample->GetTotalLength(&length);
        Record("ProcessInput time=" + std::to_string(time) +
               " duration=" + std::to_string(duration) + " bytes=" + std::to_string(length));
        outputs_.push_back({0x21, sequence_++});
        return S_OK;
    }

    STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                               DWORD* status) override {
        *status = 0;
        if (count != 1 || !buffers[0].pSample) return E_INVALIDARG;
        if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        const std::vector<uint8_t> unit = std::move(outputs_.front());
        outputs_.pop_front();
        ComPtr<IMFMediaBuffer> buffer;
        HRESULT hr = buffers[0].pSample->GetBufferByIndex(0, &buffer);
        BYTE* data = nullptr;
        DWORD capacity = 0;
        if (SUCCEEDED(hr)) hr = buffer->Lock(&data, &capacity, nullptr);
        if (FAILED(hr)) return hr;
        std::memcpy(data, unit.data(), unit.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(unit.size()));
        return S_OK;
    }

private:
    void Record(std::string call) {
        std::lock_guard lock(script_.mutex);
        script_.calls.push_back(std::move(call));
    }

    FakeAacScript& script_;
    std::atomic<ULONG> references_{1};
    ComPtr<IMFAttributes> attributes_;
    std::deque<std::vector<uint8_t>> outputs_;
    uint8_t sequence_ = 0;
    bool inputSet_ = false;
};

class Factory final : public IClassFactory {
public:
    explicit Factory(FakeAacScript& script) : script_(script) {}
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
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* transform = new FakeAac(script_);
        const HRESULT hr = transform->QueryInterface(iid, object);
        transform->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    FakeAacScript& script_;
    std::atomic<ULONG> references_{1};
};

} // namespace

ComPtr<IClassFactory> MakeFakeAacFactory(FakeAacScript& script) {
    ComPtr<IClassFactory> factory;
    *factory.GetAddressOf() = new Factory(script); // adopts the count of 1, no AddRef
    return factory;
}

} // namespace quillspring::testing
