// The test tone as the hub sees a capture: packets of the promised shape, in order, until Stop,
// and again after a new Start.
#include "host/audio/testing/tone_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "host/base/log.h"

namespace quillspring::testing {
namespace {

using namespace std::chrono_literals;

// A copy of one delivered packet, since the capture reuses its buffer.
struct Packet {
    std::vector<int16_t> samples;
    uint32_t frames;
    uint32_t rate;
    int64_t timestamp;
};

TEST(ToneCapture, PlaysStereoPacketsInOrderUntilStoppedAndAgain) {
    // Each call adds 7, so the timestamps must strictly increase.
    std::atomic<int64_t> counter{1000};
    std::atomic<int> begun{0}, ended{0};
    ToneOptions options;
    options.rate = 44100;
    options.packet_frames = 441;
    options.timestamp = [&] { return counter += 7; };
    options.thread_begins = [&] { ++begun; };
    options.thread_ends = [&] { ++ended; };
    ToneCapture tone(options);
    ScopedLogCapture log;
    // Two rounds on one object show that Start after Stop plays again, with thread_begins and
    // thread_ends run once per round.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<Packet> packets;
        ASSERT_TRUE(tone.Start([&](const int16_t* s, uint32_t frames, uint32_t rate, int64_t ts) {
            std::lock_guard lock(mutex);
            packets.push_back({std::vector<int16_t>(s, s + 2 * frames), frames, rate, ts});
            arrived.notify_all();
        }));
        {
            std::unique_lock lock(mutex);
            // Waits up to 30 s for five packets, so a slow machine does not fail the test.
            ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return packets.size() >= 5; }));
        }
        // Stop joins the thread, so packets cannot change after this point.
        tone.Stop();
        std::lock_guard lock(mutex);
        const size_t seen = packets.size();
        for (size_t i = 0; i < packets.size(); ++i) {
            const Packet& p = packets[i];
            EXPECT_EQ(p.frames, 441u);
            EXPECT_EQ(p.rate, 44100u);
            if (i > 0) {
                EXPECT_GT(p.timestamp, packets[i - 1].timestamp);
            }
            for (uint32_t f = 0; f < p.frames; ++f) {
                EXPECT_EQ(p.samples[2 * f], p.samples[2 * f + 1]); // the same on both sides
                // 0.25 × 32767 rounds to at most 8192.
                EXPECT_LE(std::abs(p.samples[2 * f]), 8192);       // a quarter of full scale
            }
        }
        // A tone: the first packet starts at zero and is not silence.
        EXPECT_EQ(packets[0].samples[0], 0);
        // 441 frames of 440 Hz at 44100 Hz cover about 4.4 cycles, so the first packet reaches its
        // peak near 8192.
        EXPECT_GT(*std::max_element(packets[0].samples.begin(), packets[0].samples.end()), 8000);
        // A second Stop has no thread to join, so no packet may arrive.
        tone.Stop(); // again: nothing
        EXPECT_EQ(packets.size(), seen);
    }
    // One begin and one end per round, two rounds.
    EXPECT_EQ(begun, 2);
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(log.Contains("[audio] test tone up: 44100 Hz, 441 frames a packet\n"));
    EXPECT_TRUE(log.Contains("[audio] test tone stopped after "));
}

TEST(ToneCapture, RefusesWhatCannotPlay) {
    // A default tone with an empty callback is refused before any thread starts.
    EXPECT_FALSE(ToneCapture({}).Start({}));
    ToneOptions silent;
    silent.packet_frames = 0;
    EXPECT_FALSE(ToneCapture(silent).Start([](const int16_t*, uint32_t, uint32_t, int64_t) {}));
}

} // namespace
} // namespace quillspring::testing
