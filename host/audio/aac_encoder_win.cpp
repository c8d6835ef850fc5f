/*
 * Wraps Media Foundation's AAC encoder transform behind IAacEncoder. Init starts Media Foundation,
 * takes the first synchronous local PCM-to-AAC encoder, sets its media types, asks for low latency
 * and sends the streaming start messages; any failed step makes MakeAacEncoder return null. Encode
 * copies each PCM block into a sample stamped by a running 100-ns clock, feeds it to the
 * transform, and drains every output to the AacOutput callback.
 */
#include "host/audio/aac_encoder_win.h"

#include <windows.h>

#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mftransform.h>

#include <cstring>
#include <memory>
#include <wrl/client.h>

#include "host/audio/audio_frame.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

using Microsoft::WRL::ComPtr;

// Deleter for unique_ptr, which skips it for null, so a pass where no sample was provided releases
// nothing.
struct ComRelease {
    void operator()(IUnknown* p) const { p->Release(); }
};

constexpr GUID kLowLatencyMode = {STATIC_CODECAPI_AVLowLatencyMode};
constexpr UINT32 kAacProfileLevel = 0x29;
constexpr int kMaxOutputsPerDrain = 64; // a transform that keeps answering with nothing ends here

HRESULT MakeAacMediaType(uint32_t rate, uint32_t channels, uint32_t bytesPerSecond,
                         ComPtr<IMFMediaType>& type) {
    HRESULT hr = MFCreateMediaType(&type);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bytesPerSecond);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, kAacProfileLevel);
    return hr;
}

HRESULT MakePcmMediaType(uint32_t rate, uint32_t channels, ComPtr<IMFMediaType>& type) {
    // Samples are 16-bit, so a frame takes two bytes per channel: stereo at 48000 Hz gives block
    // alignment 4 and 192000 bytes per second.
    const UINT32 blockAlign = channels * 2;
    HRESULT hr = MFCreateMediaType(&type);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, blockAlign);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, rate * blockAlign);
    if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    return hr;
}

class AacEncoder final : public IAacEncoder {
public:
    ~AacEncoder() override {
        // The order is drain, release the transform, then MFShutdown. startedMf_ is set only after
        // MFStartup succeeds, so a failed startup is never shut down.
        if (transform_) transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
        transform_.Reset();
        if (startedMf_) MFShutdown();
    }

    bool Init(const AacEncoderConfig& config, AacOutput output);
    void Encode(const int16_t* samples, uint32_t frames, int64_t timestamp) override;

private:
    // Returns false so Init can return Fail(...) in one step. quiet_ silences only these failure
    // logs, not the ready log.
    bool Fail(const char* step, HRESULT hr) const {
        if (!quiet_) {
            HostLog("[audio] AAC encoder %s failed hr=0x%08lx — audio disabled\n", step,
                    static_cast<unsigned long>(hr));
        }
        return false;
    }
    HRESULT Activate();
    HRESULT SetTypes(IMFMediaType* aac, IMFMediaType* pcm);
    void Drain(int64_t timestamp);

    ComPtr<IMFTransform> transform_;
    bool startedMf_ = false;
    int64_t sampleTime_ = 0; // 100-ns units
    bool ready_ = false;
    bool quiet_ = false;
    uint32_t rate_ = 0;
    uint32_t channels_ = 2;
    AacOutput output_;
};

HRESULT AacEncoder::Activate() {
    MFT_REGISTER_TYPE_INFO input{MFMediaType_Audio, MFAudioFormat_PCM};
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Audio, MFAudioFormat_AAC};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    HRESULT hr =
        MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER,
                  MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER,
                  &input, &output, &activates, &count);
    if (SUCCEEDED(hr) && count == 0) hr = E_FAIL;
    if (FAILED(hr)) {
        Fail("MFTEnumEx(AAC)", hr);
    } else {
        // SORTANDFILTER orders the matches and the first is taken; the rest are only released
        // below.
        hr = activates[0]->ActivateObject(IID_PPV_ARGS(&transform_));
        if (SUCCEEDED(hr) && !transform_) hr = E_NOINTERFACE;
        if (FAILED(hr)) Fail("ActivateObject", hr);
    }
    // Every activation object is released and the array freed, whether or not activation
    // succeeded.
    for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
    CoTaskMemFree(activates);
    return hr;
}

// Output type first; a transform that wants its input type first gets it and then the output.
HRESULT AacEncoder::SetTypes(IMFMediaType* aac, IMFMediaType* pcm) {
    // If the transform refuses the output type first, the input type is set and the output type
    // tried again; the result of that second attempt is returned.
    HRESULT hr = transform_->SetOutputType(0, aac, 0);
    if (FAILED(hr)) {
        hr = transform_->SetInputType(0, pcm, 0);
        if (SUCCEEDED(hr)) hr = transform_->SetOutputType(0, aac, 0);
    } else {
        hr = transform_->SetInputType(0, pcm, 0);
    }
    return hr;
}

bool AacEncoder::Init(const AacEncoderConfig& config, AacOutput output) {
    rate_ = config.rate;
    // A channel count of 0 means stereo, for both media types and for the byte count in Encode.
    channels_ = config.channels == 0 ? 2 : config.channels;
    quiet_ = config.quiet;
    output_ = std::move(output);
    HRESULT hr = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return Fail("MFStartup", hr);
    startedMf_ = true;
    if (FAILED(Activate())) return false;
    // Example: 128000 bits per second snaps to 16000 bytes per second.
    const uint32_t bytesPerSecond = SnapAacBytesPerSecond(config.bitRate);
    ComPtr<IMFMediaType> aac, pcm;
    if (FAILED(MakeAacMediaType(rate_, channels_, bytesPerSecond, aac)) ||
        FAILED(MakePcmMediaType(rate_, channels_, pcm))) {
        return Fail("media types", E_FAIL);
    }
    hr = SetTypes(aac.Get(), pcm.Get());
    if (FAILED(hr)) return Fail("Set{Output,Input}Type", hr);
    ComPtr<IMFAttributes> attributes;
    // Low latency is best effort: a missing attribute store or a refused value does not stop Init.
    if (SUCCEEDED(transform_->GetAttributes(&attributes)) && attributes) {
        (void)attributes->SetUINT32(kLowLatencyMode, 1);
    }
    // Both messages go out before any ProcessInput; ready_ is set only after them, and it is what
    // lets Encode run.
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    ready_ = true;
    HostLog("[audio] AAC encoder ready: %u Hz, %u ch, %u B/s\n", rate_, channels_, bytesPerSecond);
    return true;
}

void AacEncoder::Encode(const int16_t* samples, uint32_t frames, int64_t timestamp) {
    if (!ready_ || !transform_ || frames == 0) return;
    const DWORD bytes = frames * channels_ * 2;
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFSample> sample;
    if (FAILED(MFCreateMemoryBuffer(bytes, &buffer)) || FAILED(MFCreateSample(&sample))) return;
    BYTE* data = nullptr;
    if (FAILED(buffer->Lock(&data, nullptr, nullptr))) return;
    std::memcpy(data, samples, bytes);
    buffer->Unlock();
    buffer->SetCurrentLength(bytes);
    sample->AddBuffer(buffer.Get());
    // Duration is in 100-ns units: 480 frames at 48000 Hz give 100000, which is 10 ms. The sample
    // clock starts at 0 and advances by this amount, independent of the timestamp argument.
    const int64_t duration = rate_ ? static_cast<int64_t>(frames) * 10000000 / rate_ : 0;
    sample->SetSampleTime(sampleTime_);
    sample->SetSampleDuration(duration);
    sampleTime_ += duration;
    // A transform holding unread output refuses input. Draining it first gives the single retry a
    // chance, and the retry's result is ignored.
    if (transform_->ProcessInput(0, sample.Get(), 0) == MF_E_NOTACCEPTING) {
        Drain(timestamp);
        (void)transform_->ProcessInput(0, sample.Get(), 0);
    }
    Drain(timestamp);
}

void AacEncoder::Drain(int64_t timestamp) {
    MFT_OUTPUT_STREAM_INFO info{};
    if (FAILED(transform_->GetOutputStreamInfo(0, &info))) return;
    // Either flag means the transform brings its own output samples.
    const bool provides =
        info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES);
    // Each pass asks for one output. A failure, including a need for more input, ends the drain,
    // and at most 64 passes run.
    for (int i = 0; i < kMaxOutputsPerDrain; ++i) {
        ComPtr<IMFSample> own;
        if (!provides) {
            ComPtr<IMFMediaBuffer> buffer;
            // When the transform does not bring its own samples, a fresh one is made each pass,
            // sized as the transform suggests or 4096 bytes when it gives no size.
            if (FAILED(MFCreateMemoryBuffer(info.cbSize ? info.cbSize : 4096, &buffer)) ||
                FAILED(MFCreateSample(&own)) || FAILED(own->AddBuffer(buffer.Get()))) {
                return;
            }
        }
        MFT_OUTPUT_DATA_BUFFER out{};
        out.pSample = own.Get();
        DWORD status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &out, &status);
        // A sample the transform provided comes with a reference that is ours to release.
        const std::unique_ptr<IMFSample, ComRelease> produced(provides ? out.pSample : nullptr);
        if (out.pEvents) out.pEvents->Release();
        if (FAILED(hr)) return; // MF_E_TRANSFORM_NEED_MORE_INPUT included
        IMFSample* result = provides ? produced.get() : own.Get();
        ComPtr<IMFMediaBuffer> contiguous;
        // A success with no sample or no readable buffer skips this pass, but the pass still
        // counts toward the 64.
        if (!result || FAILED(result->ConvertToContiguousBuffer(&contiguous))) continue;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (SUCCEEDED(contiguous->Lock(&data, nullptr, &length))) {
            // Every output of this drain carries the timestamp of the Encode call that ran it,
            // whichever input it came from.
            if (length != 0 && output_) output_(std::span<const uint8_t>(data, length), timestamp);
            contiguous->Unlock();
        }
    }
}

} // namespace

std::unique_ptr<IAacEncoder> MakeAacEncoder(const AacEncoderConfig& config, AacOutput output) {
    auto encoder = std::make_unique<AacEncoder>();
    // On failure the half-built encoder is destroyed here, and its destructor undoes whatever
    // steps Init got through.
    if (!encoder->Init(config, std::move(output))) return nullptr;
    return encoder;
}

} // namespace quillspring
