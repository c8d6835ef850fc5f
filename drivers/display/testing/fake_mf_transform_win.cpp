#include "drivers/display/testing/fake_mf_transform_win.h"

#include <codecapi.h>
#include <mferror.h>

#include <cstdio>
#include <deque>

#include "common/com_ref_win.h"
#include "drivers/display/capture/direct3d_device_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

std::string CodecSettingName(const GUID& guid) {
    struct Named {
        GUID guid;
        const char* name;
    };
    static const Named kNames[] = {
        {{STATIC_CODECAPI_AVEncCommonRateControlMode}, "RateControlMode"},
        {{STATIC_CODECAPI_AVEncCommonMeanBitRate}, "MeanBitRate"},
        {{STATIC_CODECAPI_AVEncCommonMaxBitRate}, "MaxBitRate"},
        {{STATIC_CODECAPI_AVEncCommonBufferSize}, "BufferSize"},
        {{STATIC_CODECAPI_AVLowLatencyMode}, "LowLatencyMode"},
        {{STATIC_CODECAPI_AVEncCommonQualityVsSpeed}, "QualityVsSpeed"},
        {{STATIC_CODECAPI_AVEncVideoMaxNumRefFrame}, "MaxNumRefFrame"},
        {{STATIC_CODECAPI_AVEncMPVDefaultBPictureCount}, "BPictureCount"},
        {{STATIC_CODECAPI_AVEncMPVGOPSize}, "GOPSize"},
        {{STATIC_CODECAPI_AVEncVideoForceKeyFrame}, "ForceKeyFrame"},
    };
    for (const Named& named : kNames) {
        if (named.guid == guid) return named.name;
    }
    return "unknown";
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

class FakeTransform final : public IMFTransform, public IMFMediaEventGenerator, public ICodecAPI {
public:
    explicit FakeTransform(FakeTransformScript& script) : script_(script) {
        if (script_.async) MFCreateEventQueue(&events_);
        std::lock_guard lock(script_.mutex);
        ++script_.created;
    }
    ~FakeTransform() {
        if (events_) events_->Shutdown();
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *object = static_cast<IMFTransform*>(this);
        } else if (iid == __uuidof(IMFMediaEventGenerator) && script_.async) {
            *object = static_cast<IMFMediaEventGenerator*>(this);
        } else if (iid == __uuidof(ICodecAPI) && script_.codecApi) {
            *object = static_cast<ICodecAPI*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

    // IMFTransform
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
        info->cbSize = 4096;
        return S_OK;
    }
    STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
        ComPtr<IMFAttributes> store;
        HRESULT hr = MFCreateAttributes(&store, 2);
        if (SUCCEEDED(hr) && script_.async) hr = store->SetUINT32(MF_TRANSFORM_ASYNC, 1);
        if (SUCCEEDED(hr)) *attributes = store.Detach();
        return hr;
    }
    STDMETHODIMP GetInputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStreamAttributes(DWORD, IMFAttributes**) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return MF_E_NO_MORE_TYPES;
    }
    STDMETHODIMP GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) override {
        if (index > 0 || !outputType_) return MF_E_NO_MORE_TYPES;
        *type = outputType_.Get();
        (*type)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        GUID subtype{};
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        Record(subtype == MFVideoFormat_NV12 ? "SetInputType NV12" : "SetInputType other");
        return S_OK;
    }
    STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        outputType_ = type;
        GUID subtype{};
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        const char* name = subtype == MFVideoFormat_H264   ? "H264"
                           : subtype == MFVideoFormat_HEVC ? "HEVC"
                                                           : "other";
        Record(std::string("SetOutputType ") + name +
               " profile=" + std::to_string(MFGetAttributeUINT32(type, MF_MT_MPEG2_PROFILE, 0)) +
               " bitrate=" + std::to_string(MFGetAttributeUINT32(type, MF_MT_AVG_BITRATE, 0)));
        return S_OK;
    }
    STDMETHODIMP GetInputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputCurrentType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    STDMETHODIMP GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    STDMETHODIMP ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        Record("Message " + Hex(message));
        if (!script_.async) return S_OK;
        if (message == MFT_MESSAGE_NOTIFY_START_OF_STREAM) {
            for (int i = 0; i < script_.initialCredits; ++i) Queue(METransformNeedInput);
        } else if (message == MFT_MESSAGE_COMMAND_DRAIN && script_.completeDrain) {
            Queue(METransformDrainComplete);
        }
        return S_OK;
    }

    STDMETHODIMP ProcessInput(DWORD, IMFSample*, DWORD) override {
        {
            std::lock_guard lock(script_.mutex);
            if (!script_.async && script_.notAccepting > 0 && !outputs_.empty()) {
                --script_.notAccepting;
                script_.calls.push_back("ProcessInput NOTACCEPTING");
                return MF_E_NOTACCEPTING;
            }
            if (FAILED(script_.inputResult)) {
                script_.calls.push_back("ProcessInput failed");
                return script_.inputResult;
            }
            script_.calls.push_back(keyPending_ ? "ProcessInput key" : "ProcessInput");
        }
        std::vector<uint8_t> unit;
        bool key = keyPending_;
        if (script_.emptyOutputs > 0) {
            --script_.emptyOutputs;
        } else if (key) {
            unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, sequence_};
        } else {
            unit = {0, 0, 0, 1, 0x41, sequence_};
        }
        ++sequence_;
        keyPending_ = false;
        outputs_.push_back({std::move(unit), key});
        if (script_.async) {
            if (script_.holdOutput)
                ++held_;
            else
                Queue(METransformHaveOutput);
            Queue(METransformNeedInput);
        }
        return S_OK;
    }

    STDMETHODIMP ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                               DWORD* status) override {
        *status = 0;
        if (count != 1 || buffers[0].pSample == nullptr) return E_INVALIDARG;
        if (outputs_.empty()) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        const Output output = std::move(outputs_.front());
        outputs_.pop_front();
        ComPtr<IMFMediaBuffer> buffer;
        HRESULT hr = buffers[0].pSample->GetBufferByIndex(0, &buffer);
        BYTE* data = nullptr;
        DWORD capacity = 0;
        if (SUCCEEDED(hr)) hr = buffer->Lock(&data, &capacity, nullptr);
        if (FAILED(hr)) return hr;
        std::copy(output.bytes.begin(), output.bytes.end(), data);
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(output.bytes.size()));
        buffers[0].pSample->SetUINT32(MFSampleExtension_CleanPoint, output.key ? 1 : 0);
        Record("ProcessOutput");
        return S_OK;
    }

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        return events_->GetEvent(flags, event);
    }
    STDMETHODIMP BeginGetEvent(IMFAsyncCallback* callback, IUnknown* state) override {
        return events_->BeginGetEvent(callback, state);
    }
    STDMETHODIMP EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        return events_->EndGetEvent(result, event);
    }
    STDMETHODIMP QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                            const PROPVARIANT* value) override {
        return events_->QueueEventParamVar(type, extended, status, value);
    }

    // ICodecAPI
    STDMETHODIMP IsSupported(const GUID*) override { return S_OK; }
    STDMETHODIMP IsModifiable(const GUID*) override { return S_OK; }
    STDMETHODIMP GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP SetValue(const GUID* api, VARIANT* value) override {
        const std::string name = CodecSettingName(*api);
        const uint32_t number = value->vt == VT_BOOL ? (value->boolVal ? 1 : 0) : value->ulVal;
        const std::string setting = name + "=" + std::to_string(number);
        {
            std::lock_guard lock(script_.mutex);
            for (const std::string& refused : script_.refusedSettings) {
                if (refused == setting || refused == name) {
                    script_.calls.push_back("Codec " + setting + " refused");
                    return E_INVALIDARG;
                }
            }
            script_.calls.push_back("Codec " + setting);
        }
        if (name == "ForceKeyFrame" && !script_.ignoreForceKeyFrame) keyPending_ = true;
        return S_OK;
    }
    STDMETHODIMP RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
    STDMETHODIMP UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
    STDMETHODIMP SetAllDefaults() override { return E_NOTIMPL; }
    STDMETHODIMP SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAllSettings(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP SetAllSettings(IStream*) override { return E_NOTIMPL; }
    STDMETHODIMP SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

    void ReleaseHeld() {
        for (; held_ > 0; --held_) Queue(METransformHaveOutput);
    }

private:
    struct Output {
        std::vector<uint8_t> bytes;
        bool key = false;
    };

    void Record(std::string call) {
        std::lock_guard lock(script_.mutex);
        script_.calls.push_back(std::move(call));
    }
    void Queue(MediaEventType type) { events_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr); }

    FakeTransformScript& script_;
    std::atomic<ULONG> references_{1};
    ComPtr<IMFMediaEventQueue> events_;
    ComPtr<IMFMediaType> outputType_;
    std::deque<Output> outputs_;
    bool keyPending_ = false;
    uint8_t sequence_ = 0;
    std::atomic<int> held_{0};
};

// The last asynchronous transform made for each script, for ReleaseHeldOutput.
std::mutex gLastMutex;
std::vector<std::pair<FakeTransformScript*, ComPtr<IMFTransform>>> gLast;

class FakeTransformFactory final : public IClassFactory {
public:
    explicit FakeTransformFactory(FakeTransformScript& script) : script_(script) {}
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
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        ComPtr<FakeTransform> transform = AdoptRef(new FakeTransform(script_));
        if (script_.holdOutput) {
            std::lock_guard lock(gLastMutex);
            gLast.emplace_back(&script_, transform);
        }
        return transform->QueryInterface(iid, object);
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

private:
    FakeTransformScript& script_;
    std::atomic<ULONG> references_{1};
};

class FakeConverter final : public Nv12Converter {
public:
    FakeConverter(FakeConverterLog& log, FakeConverterOptions options)
        : log_(log), options_(options) {}
    HRESULT Initialize(ID3D11Device* device, uint32_t width, uint32_t height,
                       Step& failedStep) override {
        device_ = device;
        width_ = width;
        height_ = height;
        if (options_.failAt) {
            failedStep = *options_.failAt;
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    HRESULT CreateTarget(ComPtr<ID3D11Texture2D>& target) override {
        const D3D11_TEXTURE2D_DESC desc = Texture2DDesc(width_, height_, options_.targetFormat, 0);
        std::lock_guard lock(log_.mutex);
        ++log_.targets;
        return device_->CreateTexture2D(&desc, nullptr, &target);
    }
    HRESULT Convert(ID3D11Texture2D*, const std::optional<CropRect>& crop,
                    ID3D11Texture2D*) override {
        std::lock_guard lock(log_.mutex);
        log_.crops.push_back(crop);
        return options_.convertResult;
    }

private:
    FakeConverterLog& log_;
    FakeConverterOptions options_;
    ID3D11Device* device_ = nullptr;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};

} // namespace

ComPtr<IClassFactory> MakeFakeTransformFactory(FakeTransformScript& script) {
    return AdoptRef<IClassFactory>(new FakeTransformFactory(script));
}

void ReleaseHeldOutput(FakeTransformScript& script) {
    std::lock_guard lock(gLastMutex);
    for (auto& [owner, transform] : gLast) {
        if (owner == &script) static_cast<FakeTransform*>(transform.Get())->ReleaseHeld();
    }
    std::erase_if(gLast, [&](const auto& entry) { return entry.first == &script; });
}

std::vector<std::string> CallsStartingWith(FakeTransformScript& script, const std::string& prefix) {
    std::lock_guard lock(script.mutex);
    std::vector<std::string> matching;
    for (const std::string& call : script.calls) {
        if (call.rfind(prefix, 0) == 0) matching.push_back(call);
    }
    return matching;
}

std::unique_ptr<Nv12Converter> MakeFakeConverter(FakeConverterLog& log,
                                                 FakeConverterOptions options) {
    return std::make_unique<FakeConverter>(log, options);
}

} // namespace quillspring
