// A capture that plays a steady tone instead of what the PC plays: 16-bit stereo packets at the
// packet pace of a loopback capture (10 ms of 48 kHz by default), on a thread of its own. It
// stands in for the loopback capture where the system has none (Wine's audio drivers), so that
// the hub, the encoder and the sessions run whole. Test equipment: the product never makes one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "host/audio/audio_hub.h"

namespace quillspring::testing {

struct ToneOptions {
    uint32_t rate = 48000;
    uint32_t packet_frames = 480;
    double hertz = 440.0;
    double level = 0.25; // of full scale
    // The packet's counter timestamp (the performance counter on Windows); empty: microseconds of
    // the steady clock.
    std::function<int64_t()> timestamp;
    // Run on the tone's thread before its first packet and after its last (COM, for one).
    std::function<void()> thread_begins;
    std::function<void()> thread_ends;
};

class ToneCapture final : public IAudioCapture {
public:
    explicit ToneCapture(ToneOptions options);
    ~ToneCapture() override;
    ToneCapture(const ToneCapture&) = delete;
    ToneCapture& operator=(const ToneCapture&) = delete;

    [[nodiscard]] bool Start(PcmCallback callback) override;
    void Stop() override;

private:
    void Run(PcmCallback callback);

    const ToneOptions options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_; // last: joined first
};

} // namespace quillspring::testing
