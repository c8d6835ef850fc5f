/*
 * Plays a tone on a worker thread. Start resets stop_ under the mutex and spawns Run with the
 * callback. Run builds each packet, delivers it, then waits on the condition variable until the
 * next deadline or Stop. Stop sets stop_ under the same mutex and notifies, so the wait ends at
 * once, then joins.
 */
#include "host/audio/testing/tone_capture.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "host/base/log.h"

namespace quillspring::testing {
namespace {

// Used for timestamps when options_.timestamp is empty.
int64_t SteadyMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

ToneCapture::ToneCapture(ToneOptions options) : options_(std::move(options)) {}

ToneCapture::~ToneCapture() {
    Stop();
}

bool ToneCapture::Start(PcmCallback callback) {
    // Joins any earlier thread first. An empty callback, zero rate or zero packet size returns
    // false without starting, so Run never divides by zero.
    Stop();
    if (!callback || options_.rate == 0 || options_.packet_frames == 0) return false;
    {
        std::lock_guard lock(mutex_);
        stop_ = false;
    }
    thread_ = std::thread([this, callback = std::move(callback)]() mutable { Run(callback); });
    return true;
}

void ToneCapture::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ToneCapture::Run(PcmCallback callback) {
    if (options_.thread_begins) options_.thread_begins();
    HostLog("[audio] test tone up: %u Hz, %u frames a packet\n", options_.rate,
            options_.packet_frames);
    // 1'000'000 × 480 / 48000 = 10000 µs; 441 frames at 44100 Hz also give 10000. Integer division
    // truncates any remainder.
    const auto packet =
        std::chrono::microseconds(1'000'000ull * options_.packet_frames / options_.rate);
    std::vector<int16_t> samples(options_.packet_frames * 2u);
    // Phase step per frame. frame keeps counting across packets, so the wave continues smoothly
    // from one packet to the next.
    const double step = 2.0 * std::numbers::pi * options_.hertz / options_.rate;
    uint64_t frame = 0;
    unsigned long long packets = 0;
    auto due = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        lock.unlock();
        for (uint32_t i = 0; i < options_.packet_frames; ++i, ++frame) {
            const double value = options_.level * std::sin(step * static_cast<double>(frame));
            // At level 0.25 the peak is 0.25 × 32767 ≈ 8192. Both channels get the same value.
            const auto sample = static_cast<int16_t>(std::lround(value * 32767.0));
            samples[2 * i] = sample;
            samples[2 * i + 1] = sample;
        }
        const int64_t timestamp = options_.timestamp ? options_.timestamp() : SteadyMicroseconds();
        callback(samples.data(), options_.packet_frames, options_.rate, timestamp);
        ++packets;
        // Paced by deadlines, so that the packets keep the sound's pace however long each took.
        due += packet;
        lock.lock();
        // Returns at due, or at once if delivery already ran past due, or as soon as Stop sets
        // stop_ and notifies.
        wake_.wait_until(lock, due, [this] { return stop_; });
    }
    lock.unlock();
    HostLog("[audio] test tone stopped after %llu packets\n", packets);
    if (options_.thread_ends) options_.thread_ends();
}

} // namespace quillspring::testing
