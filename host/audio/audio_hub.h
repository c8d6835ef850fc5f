// The PC's sound for every session that wants it: the first subscriber starts the loopback
// capture, the last stops it. The capture thread converts, encodes (one AAC encoder, made for the
// mix rate at the first packet and again when the rate changes) and hands each framed AudioFrame
// to every subscriber in id order.
//
// Locks: a control mutex serialises subscribing, unsubscribing and the capture's start and stop,
// and is held across the join of the capture thread; a subscriber mutex guards the subscribers and
// is held while they are called on the capture thread. The capture thread takes only the second,
// so the last Unsubscribe can wait for the thread without a deadlock, and once Unsubscribe has
// returned its callback is never called again. Subscribers must not subscribe or unsubscribe from
// their callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quillspring {

// Interleaved 16-bit stereo, its frame count, the mix rate and the packet's counter timestamp.
using PcmCallback =
    std::function<void(const int16_t* samples, uint32_t frames, uint32_t rate, int64_t timestamp)>;

class IAudioCapture {
public:
    virtual ~IAudioCapture() = default; // stops
    // False when the capture could not start (it has logged why). Joins an earlier thread first.
    [[nodiscard]] virtual bool Start(PcmCallback callback) = 0;
    virtual void Stop() = 0; // joins; a second call does nothing
};

class IAacEncoder {
public:
    virtual ~IAacEncoder() = default;
    virtual void Encode(const int16_t* samples, uint32_t frames, int64_t timestamp) = 0;
};

using AacOutput = std::function<void(std::span<const uint8_t> accessUnit, int64_t timestamp)>;

struct AacEncoderConfig {
    uint32_t rate = 0;
    uint32_t channels = 2;
    uint32_t bitRate = 128000;
    bool quiet = false; // a retry: the failure is not logged again
};

// A ready encoder, or null when it could not start (logged unless quiet).
using AacEncoderFactory =
    std::function<std::unique_ptr<IAacEncoder>(const AacEncoderConfig& config, AacOutput output)>;

struct AudioHubSystem {
    std::unique_ptr<IAudioCapture> capture;
    AacEncoderFactory make_encoder;
    std::function<uint32_t()> tick_ms;
};

class AudioHub {
public:
    using Subscriber = std::function<void(std::vector<uint8_t> message)>;

    explicit AudioHub(AudioHubSystem system);
    ~AudioHub(); // stops the capture
    AudioHub(const AudioHub&) = delete;
    AudioHub& operator=(const AudioHub&) = delete;

    // Ids count up from 1 and are never reused; an empty callback gets 0 and changes nothing.
    uint64_t Subscribe(Subscriber callback);
    void Unsubscribe(uint64_t id);
    bool Running() const;

    // After a failed encoder start at a rate, the next try at that rate waits this long, and the
    // failures are summed up in one line a minute.
    static constexpr uint32_t kEncoderRetryMs = 5000;
    static constexpr uint32_t kEncoderReportMs = 60000;

private:
    void StartCapture();
    void StopCapture();
    void OnPcm(const int16_t* samples, uint32_t frames, uint32_t rate, int64_t timestamp);
    void OnAacFrame(std::span<const uint8_t> accessUnit, int64_t timestamp);
    bool EnsureEncoder(uint32_t rate);

    AudioHubSystem system_;

    mutable std::mutex control_; // first
    bool running_ = false;

    std::mutex subscribersMutex_; // second; the capture thread's only lock
    std::map<uint64_t, Subscriber> subscribers_;
    uint64_t nextId_ = 1;

    // The capture thread's while it runs; touched by start and stop only around it.
    std::unique_ptr<IAacEncoder> encoder_;
    uint32_t rate_ = 0;
    bool failingAtRate_ = false;
    uint32_t lastTryTick_ = 0;
    uint32_t lastReportTick_ = 0;
    uint64_t failuresUnreported_ = 0;
};

} // namespace quillspring
