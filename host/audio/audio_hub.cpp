#include "host/audio/audio_hub.h"

#include "host/audio/audio_frame.h"
#include "host/base/log.h"

namespace quillspring {

AudioHub::AudioHub(AudioHubSystem system) : system_(std::move(system)) {}

AudioHub::~AudioHub() {
    std::lock_guard control(control_);
    StopCapture();
}

uint64_t AudioHub::Subscribe(Subscriber callback) {
    if (!callback) return 0;
    std::lock_guard control(control_);
    uint64_t id = 0;
    bool first = false;
    {
        std::lock_guard lock(subscribersMutex_);
        id = nextId_++;
        subscribers_.emplace(id, std::move(callback));
        first = subscribers_.size() == 1;
    }
    if (first) StartCapture();
    return id;
}

void AudioHub::Unsubscribe(uint64_t id) {
    std::lock_guard control(control_);
    bool last = false;
    {
        std::lock_guard lock(subscribersMutex_);
        if (subscribers_.erase(id) == 0) return;
        last = subscribers_.empty();
    }
    if (last) StopCapture();
}

bool AudioHub::Running() const {
    std::lock_guard control(control_);
    return running_;
}

// Under the control mutex, with no capture thread running.
void AudioHub::StartCapture() {
    encoder_.reset();
    rate_ = 0;
    failingAtRate_ = false;
    failuresUnreported_ = 0;
    if (!system_.capture) return;
    running_ = system_.capture->Start(
        [this](const int16_t* samples, uint32_t frames, uint32_t rate, int64_t timestamp) {
            OnPcm(samples, frames, rate, timestamp);
        });
}

// Under the control mutex but not the subscriber mutex, so a thread waiting to fan out can finish.
// Called whether or not the start succeeded: a capture that failed to start may still hold a
// finished thread to join.
void AudioHub::StopCapture() {
    running_ = false;
    if (system_.capture) system_.capture->Stop();
    encoder_.reset();
    rate_ = 0;
}

bool AudioHub::EnsureEncoder(uint32_t rate) {
    if (encoder_ && rate == rate_) return true;
    if (rate != rate_) {
        encoder_.reset();
        rate_ = rate;
        failingAtRate_ = false;
        failuresUnreported_ = 0;
    }
    const uint32_t now = system_.tick_ms ? system_.tick_ms() : 0;
    if (failingAtRate_ && now - lastTryTick_ < kEncoderRetryMs) return false;
    lastTryTick_ = now;
    AacEncoderConfig config;
    config.rate = rate;
    config.quiet = failingAtRate_;
    if (system_.make_encoder) {
        encoder_ = system_.make_encoder(
            config, [this](std::span<const uint8_t> unit, int64_t ts) { OnAacFrame(unit, ts); });
    }
    if (encoder_) {
        failingAtRate_ = false;
        return true;
    }
    if (!failingAtRate_) {
        failingAtRate_ = true; // the encoder has logged this first failure itself
        lastReportTick_ = now;
        return false;
    }
    ++failuresUnreported_;
    if (now - lastReportTick_ >= kEncoderReportMs) {
        HostLog("[audio] AAC encoder still failing at %u Hz: %llu more attempts in the last "
                "minute\n",
                rate, static_cast<unsigned long long>(failuresUnreported_));
        failuresUnreported_ = 0;
        lastReportTick_ = now;
    }
    return false;
}

// Capture thread.
void AudioHub::OnPcm(const int16_t* samples, uint32_t frames, uint32_t rate, int64_t timestamp) {
    if (!EnsureEncoder(rate)) return; // the packet is lost; a later one tries again
    encoder_->Encode(samples, frames, timestamp);
}

// Capture thread, inside Encode.
void AudioHub::OnAacFrame(std::span<const uint8_t> accessUnit, int64_t timestamp) {
    const std::vector<uint8_t> message = MakeAudioFrameMessage(
        static_cast<uint64_t>(timestamp), kAudioCodecAac, rate_, accessUnit, false);
    std::lock_guard lock(subscribersMutex_);
    for (auto& [id, subscriber] : subscribers_) subscriber(message);
}

} // namespace quillspring
