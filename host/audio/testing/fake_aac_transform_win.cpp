/*
 * A scripted synchronous Media Foundation transform for AAC tests. FakeTransformBase supplies the
 * shared transform plumbing with a 768-byte output buffer. FakeAac writes each type, message and
 * input it receives into a shared FakeAacScript under the script's mutex, and follows the script's
 * refusals. Each accepted input appends one two-byte output {0x21, sequence} to outputs_.
 * MakeFakeAacFactory wraps construction in a class factory. Every FakeAac it makes refers to the
 * same script, which must outlive them.
 */
#include "host/audio/testing/fake_aac_transform_win.h"

#include <cstdio>

#include "common/com_ref_win.h"
#include "platform/media_foundation/testing/fake_transform_base_win.h"

namespace quillspring::testing {
namespace {

using Microsoft::WRL::ComPtr;

// Turns a media type into one line for the call log. Unknown subtypes give "other", and a missing
// payload type shows as 99 so it can be told apart from 0.
std::string Describe(IMFMediaType* type) {
    GUID subtype{};
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    // snprintf truncates at 200 bytes, so a long description is cut rather than overflowing.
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

class FakeAac final : public FakeTransformBase {
public:
    explicit FakeAac(FakeAacScript& script)
        : FakeTransformBase(kOutputBufferSize), script_(script) {}

    // Creates the attribute store on first use and hands out its own reference. If
    // MFCreateAttributes fails, the caller gets null and E_FAIL.
    STDMETHODIMP GetAttributes(IMFAttributes** attributes) override {
        if (!attributes_) MFCreateAttributes(&attributes_, 1);
        *attributes = attributes_.Get();
        if (*attributes) (*attributes)->AddRef();
        Record("GetAttributes");
        return attributes_ ? S_OK : E_FAIL;
    }
    STDMETHODIMP SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        Record("SetInputType " + Describe(type));
        inputSet_ = true;
        return S_OK;
    }
    STDMETHODIMP SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        // Refuses when the script always refuses, or when inputTypeFirst is set and this instance
        // has not yet had SetInputType.
        const bool refuse = script_.refuseOutputType || (script_.inputTypeFirst && !inputSet_);
        Record(std::string(refuse ? "SetOutputType refused " : "SetOutputType ") + Describe(type));
        return refuse ? MF_E_INVALIDMEDIATYPE : S_OK;
    }
    STDMETHODIMP ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR) override {
        char text[32];
        std::snprintf(text, sizeof text, "Message 0x%x", static_cast<unsigned>(message));
        Record(text);
        return S_OK;
    }

    STDMETHODIMP ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        {
            std::lock_guard lock(script_.mutex);
            // Refuses only while an output is pending, using up one of the script's refusals each
            // time. The call is logged directly under the held lock because Record would lock the
            // same non-recursive mutex again.
            if (script_.notAccepting > 0 && !outputs_.empty()) {
                --script_.notAccepting;
                script_.calls.push_back("ProcessInput NOTACCEPTING");
                return MF_E_NOTACCEPTING;
            }
        }
        // -1 is kept when the sample carries no time or duration.
        LONGLONG time = -1, duration = -1;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        DWORD length = 0;
        sample->GetTotalLength(&length);
        Record("ProcessInput time=" + std::to_string(time) +
               " duration=" + std::to_string(duration) + " bytes=" + std::to_string(length));
        // sequence_ is a uint8_t, so the second byte wraps from 255 to 0.
        outputs_.push_back({{0x21, sequence_++}});
        return S_OK;
    }

private:
    static constexpr DWORD kOutputBufferSize = 768;

    void Record(std::string call) {
        std::lock_guard lock(script_.mutex);
        script_.calls.push_back(std::move(call));
    }

    FakeAacScript& script_;
    ComPtr<IMFAttributes> attributes_;
    uint8_t sequence_ = 0;
    // Set by the first SetInputType and never cleared, for inputTypeFirst.
    bool inputSet_ = false;
};

} // namespace

// The script is captured by reference, so it must outlive the factory and every transform it
// makes.
ComPtr<IClassFactory> MakeFakeAacFactory(FakeAacScript& script) {
    return MakeFakeTransformClassFactory(
        [&script] { return AdoptRef<IMFTransform>(new FakeAac(script)); });
}

} // namespace quillspring::testing
