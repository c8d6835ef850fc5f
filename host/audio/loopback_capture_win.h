// What Windows plays on the default output device, captured in loopback on a thread of its own
// (MTA, the "Pro Audio" scheduler task) and handed on as 16-bit stereo packets.
//
// Start starts the thread and waits up to 500 ms for it to come up; it reports failure only once
// the thread has really ended (a thread still setting up counts as started and logs its own
// failure later). Stop wakes and joins it; Start joins an earlier thread first. The wake event is
// made before the thread starts and closed after it is joined, so Stop never signals a closed
// handle. Start and Stop are called by one owner at a time (the audio hub's control lock).
#pragma once

#include <atomic>
#include <thread>

#include "host/audio/audio_hub.h"

namespace quillspring {

class LoopbackCapture final : public IAudioCapture {
public:
    LoopbackCapture() = default;
    ~LoopbackCapture() override;
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    [[nodiscard]] bool Start(PcmCallback callback) override;
    void Stop() override;

private:
    void Run();

    PcmCallback callback_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{true};
    void* wake_ = nullptr; // auto-reset event
    std::thread thread_;   // last: joined first
};

} // namespace quillspring
