/*
 * Test doubles for the encoder path: a scripted encoder transform and a colour conversion that
 * only records what it is asked. FakeTransform reads all of its behaviour from a
 * FakeTransformScript shared with the test and appends a text line to script.calls, under
 * script.mutex, for each call it sees. ProcessInput queues a made-up output in outputs_, which
 * FakeTransformBase keeps, and OutputWritten marks it when it is written into a sample. In
 * asynchronous mode, media events (NeedInput, HaveOutput, DrainComplete) pace the caller. The
 * factory lists the transforms of holdOutput scripts in gLast so that ReleaseHeldOutput can later
 * queue their held events.
 */
#include "drivers/display/testing/fake_mf_transform_win.h"

#include <codecapi.h>
#include <mferror.h>

#include <cstdio>

#include "common/com_ref_win.h"
#include "drivers/display/capture/direct3d_device_win.h"
#include "platform/media_foundation/testing/fake_transform_base_win.h"

using Microsoft::WRL::ComPtr;

namespace quillspring {
namespace {

// Maps a CodecAPI GUID to the short name used in the call record and matched against
// refusedSettings, by a linear scan of the table; any other GUID gives "unknown", so a refused
// "unknown" refuses every unlisted setting.
std::string CodecSettingName(const GUID& guid) {
    struct Named {
        GUID guid;
        const char* name;
    };
    // Built once, on first use; each STATIC_CODECAPI_ macro is a brace list of GUID parts, hence
    // the extra braces.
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

// Upper-case hex with a 0x prefix, e.g. 16 gives "0x10"; sixteen bytes hold the longest value,
// "0xFFFFFFFF", and its terminator.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

class FakeTransform final : public FakeTransformBase,
                            public IMFMediaEventGenerator,
                            public ICodecAPI {
public:
    // The event queue exists only in asynchronous mode; the created count lets a test see how many
    // transforms the factory built.
    explicit FakeTransform(FakeTransformScript& script)
        : FakeTransformBase(kOutputBufferSize), script_(script) {
        if (script_.async) MFCreateEventQueue(&events_);
        std::lock_guard lock(script_.mutex);
        ++script_.created;
    }
    // Shutting the queue down ends any event request still waiting on it.
    ~FakeTransform() override {
        if (events_) events_->Shutdown();
    }

    // IUnknown, once for all three interfaces.
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
        // A single reference count serves all three interfaces; ExtraInterface below decides which
        // of the two extra interfaces a query gets.
        return FakeTransformBase::QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return FakeTransformBase::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return FakeTransformBase::Release(); }

    // IMFTransform
    STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
        // Room for two attributes; MF_TRANSFORM_ASYNC is set only in asynchronous mode, and the
        // caller owns the detached reference.
        ComPtr<IMFAttributes> store;
        HRESULT hr = MFCreateAttributes(&store, 2);
        if (SUCCEEDED(hr) && script_.async) hr = store->SetUINT32(MF_TRANSFORM_ASYNC, 1);
        if (SUCCEEDED(hr)) *attributes = store.Detach();
        return hr;
    }
    STDMETHODIMP GetOutputAvailableType(DWORD, DWORD index, IMFMediaType** type) override {
        // Offers one output type only, at index 0, and only after SetOutputType has stored one.
        if (index > 0 || !outputType_) return MF_E_NO_MORE_TYPES;
        *type = outputType_.Get();
        (*type)->AddRef();
        return S_OK;
    }
    // Records only whether the subtype is NV12; every input type is accepted.
    STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        GUID subtype{};
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        Record(subtype == MFVideoFormat_NV12 ? "SetInputType NV12" : "SetInputType other");
        return S_OK;
    }
    STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        // Kept for GetOutputAvailableType; records e.g. "SetOutputType H264 profile=100
        // bitrate=8000000", with 0 for an attribute the type lacks.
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
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        // Every message is recorded; a synchronous transform does nothing else with it.
        Record("Message " + Hex(message));
        if (!script_.async) return S_OK;
        // Start of streaming grants initialCredits NeedInput events at once, one by default; with
        // 0, none are queued here.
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
            // Synchronous refusal happens only while an output is still waiting and counts down
            // notAccepting, e.g. 2 refuses the next two such inputs and then accepts.
            if (!script_.async && script_.notAccepting > 0 && !outputs_.empty()) {
                --script_.notAccepting;
                script_.calls.push_back("ProcessInput NOTACCEPTING");
                return MF_E_NOTACCEPTING;
            }
            // A failing inputResult is returned on every call; unlike notAccepting, it is not
            // counted down.
            if (FAILED(script_.inputResult)) {
                script_.calls.push_back("ProcessInput failed");
                return script_.inputResult;
            }
            // "key" marks the first input after an accepted ForceKeyFrame.
            script_.calls.push_back(keyPending_ ? "ProcessInput key" : "ProcessInput");
        }
        std::vector<uint8_t> unit;
        bool key = keyPending_;
        // An empty output uses up one emptyOutputs; otherwise a key output is the longer unit, and
        // every unit ends with sequence_ so successive outputs differ.
        if (script_.emptyOutputs > 0) {
            --script_.emptyOutputs;
        } else if (key) {
            unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, sequence_};
        } else {
            unit = {0, 0, 0, 1, 0x41, sequence_};
        }
        // sequence_ and keyPending_ advance even for an empty output, so an empty output can carry
        // the key flag; sequence_ wraps from 255 to 0.
        ++sequence_;
        keyPending_ = false;
        outputs_.push_back({std::move(unit), key});
        // Each input answers with HaveOutput, or with a held_ count when holdOutput is set, then
        // always a fresh NeedInput, keeping one credit per accepted input.
        if (script_.async) {
            if (script_.holdOutput)
                ++held_;
            else
                Queue(METransformHaveOutput);
            Queue(METransformNeedInput);
        }
        return S_OK;
    }

    // IMFMediaEventGenerator
    STDMETHODIMP GetEvent(DWORD flags, IMFMediaEvent** event) override {
        // The event generator forwards to the queue; ExtraInterface offers it only in asynchronous
        // mode, where events_ exists.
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
        // VT_BOOL becomes 1 or 0; any other variant is read through ulVal, e.g. a VT_UI4 of 3 for
        // GOPSize records "Codec GOPSize=3".
        const uint32_t number = value->vt == VT_BOOL ? (value->boolVal ? 1 : 0) : value->ulVal;
        const std::string setting = name + "=" + std::to_string(number);
        {
            std::lock_guard lock(script_.mutex);
            // An entry matches the full "name=value" or the bare name, so "RateControlMode"
            // refuses any value and "RateControlMode=1" only that one.
            for (const std::string& refused : script_.refusedSettings) {
                if (refused == setting || refused == name) {
                    script_.calls.push_back("Codec " + setting + " refused");
                    return E_INVALIDARG;
                }
            }
            script_.calls.push_back("Codec " + setting);
        }
        // Any ForceKeyFrame value, 0 included, marks the next output as key unless
        // ignoreForceKeyFrame is set.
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

    // Queues one HaveOutput per held output, leaving held_ at zero.
    void ReleaseHeld() {
        for (; held_ > 0; --held_) Queue(METransformHaveOutput);
    }

protected:
    // Returns nullptr for an interface the script turns off, so the query for it fails.
    void* ExtraInterface(REFIID iid) override {
        if (iid == __uuidof(IMFMediaEventGenerator) && script_.async) {
            return static_cast<IMFMediaEventGenerator*>(this);
        }
        if (iid == __uuidof(ICodecAPI) && script_.codecApi) return static_cast<ICodecAPI*>(this);
        return nullptr;
    }
    // The clean-point flag mirrors the output's key flag, then the output is recorded.
    void OutputWritten(IMFSample* sample, const FakeTransformOutput& output) override {
        sample->SetUINT32(MFSampleExtension_CleanPoint, output.key ? 1 : 0);
        Record("ProcessOutput");
    }

private:
    static constexpr DWORD kOutputBufferSize = 4096;

    // Under the script's lock, since CallsStartingWith reads calls from the test's thread.
    void Record(std::string call) {
        std::lock_guard lock(script_.mutex);
        script_.calls.push_back(std::move(call));
    }
    // The result is ignored; it needs events_, so only asynchronous paths call it.
    void Queue(MediaEventType type) { events_->QueueEventParamVar(type, GUID_NULL, S_OK, nullptr); }

    // A reference: the script must outlive every transform made from it.
    FakeTransformScript& script_;
    ComPtr<IMFMediaEventQueue> events_;
    ComPtr<IMFMediaType> outputType_;
    bool keyPending_ = false;
    uint8_t sequence_ = 0;
    // Atomic because ReleaseHeld and ProcessInput change it without a shared lock.
    std::atomic<int> held_{0};
};

// The last asynchronous transform made for each script, for ReleaseHeldOutput.
std::mutex gLastMutex;
// Each entry holds a reference, keeping its transform alive until ReleaseHeldOutput; entries are
// added for any holdOutput script, asynchronous or not.
std::vector<std::pair<FakeTransformScript*, ComPtr<IMFTransform>>> gLast;

class FakeConverter final : public Nv12Converter {
public:
    FakeConverter(FakeConverterLog& log, FakeConverterOptions options)
        : log_(log), options_(options) {}
    // Keeps the raw device pointer without a reference, so the device must outlive the converter;
    // failAt reports that step and fails with E_NOINTERFACE.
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
        // A plain texture of width by height in targetFormat; the count rises even when creation
        // fails.
        const D3D11_TEXTURE2D_DESC desc = Texture2DDesc(width_, height_, options_.targetFormat, 0);
        std::lock_guard lock(log_.mutex);
        ++log_.targets;
        return device_->CreateTexture2D(&desc, nullptr, &target);
    }
    // Records the crop (nullopt when none) and returns convertResult; neither texture is touched.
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

// The lambda holds the script by reference; AdoptRef takes over the reference the new object
// starts with.
ComPtr<IClassFactory> MakeFakeTransformFactory(FakeTransformScript& script) {
    return MakeFakeTransformClassFactory([&script]() -> ComPtr<IMFTransform> {
        ComPtr<IMFTransform> transform = AdoptRef<IMFTransform>(new FakeTransform(script));
        if (script.holdOutput) {
            std::lock_guard lock(gLastMutex);
            gLast.emplace_back(&script, transform);
        }
        return transform;
    });
}

// Queues every held output for this script's transforms, then drops their entries, releasing
// gLast's references.
void ReleaseHeldOutput(FakeTransformScript& script) {
    std::lock_guard lock(gLastMutex);
    for (auto& [owner, transform] : gLast) {
        if (owner == &script) static_cast<FakeTransform*>(transform.Get())->ReleaseHeld();
    }
    std::erase_if(gLast, [&](const auto& entry) { return entry.first == &script; });
}

// rfind at position 0 is a prefix test; an empty prefix matches every call.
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
