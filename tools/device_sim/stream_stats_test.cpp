#include "tools/device_sim/stream_stats.h"

#include <gtest/gtest.h>

namespace quillspring::device_sim {
namespace {

constexpr uint64_t kFrequency = 10000000; // a driver counter in 100 ns units

TEST(DriverClockMapping, TrustsTheExchangeWithTheShortestRoundTrip) {
    DriverClockMapping clock;
    EXPECT_FALSE(clock.ToDeviceMicroseconds(0));
    // The driver's counter reads 5000 s of its own time at device time 1000 us (true offset).
    clock.AddExchange(900, 1100, 50000000000);   // 200 us round trip, midpoint exact
    clock.AddExchange(2000, 10000, 50000500000); // slow: its midpoint is 4 ms off
    EXPECT_FALSE(clock.ToDeviceMicroseconds(0)) << "no frequency yet";
    clock.SetFrequency(kFrequency);
    ASSERT_TRUE(clock.ToDeviceMicroseconds(50000000000));
    EXPECT_DOUBLE_EQ(*clock.ToDeviceMicroseconds(50000000000), 1000);
    // Counters before the exchange map before it.
    EXPECT_DOUBLE_EQ(*clock.ToDeviceMicroseconds(50000000000 - 5000), 500);
    EXPECT_EQ(clock.BestRoundTripMicroseconds(), 200u);
    clock.AddExchange(3000, 3100, 50000020000); // shorter still: it wins
    EXPECT_EQ(clock.BestRoundTripMicroseconds(), 100u);
    EXPECT_DOUBLE_EQ(*clock.ToDeviceMicroseconds(50000020000), 3050);
}

TEST(StreamStats, SummarisesPaceJitterAndCaptureToArrival) {
    StreamStats stats(1000);
    stats.Clock().SetFrequency(kFrequency);
    stats.Clock().AddExchange(0, 0, 0); // counter 0 at device time 0
    // Captured every 16.6 ms (166000 counts); arriving 5 ms later, one frame 2 ms late.
    const uint64_t period = 166000;
    for (uint64_t i = 0; i < 5; ++i) {
        const uint64_t captured_us = i * 16600;
        const uint64_t late = i == 2 ? 2000 : 0;
        stats.AddFrame(captured_us + 5000 + late + 1000, i * period, 1000, i == 0);
    }
    stats.AddStreamBytes(6000);
    const StreamSummary s = stats.Summarize();
    EXPECT_EQ(s.frames, 5u);
    EXPECT_EQ(s.key_frames, 1u);
    EXPECT_EQ(s.video_bytes, 5000u);
    EXPECT_EQ(s.stream_bytes, 6000u);
    ASSERT_TRUE(s.first_frame_ms);
    EXPECT_DOUBLE_EQ(*s.first_frame_ms, 5.0); // the first arrival minus the start
    EXPECT_NEAR(s.seconds, 4 * 0.0166, 1e-9);
    EXPECT_NEAR(s.frames_per_second, 4 / (4 * 0.0166), 1e-6);
    EXPECT_NEAR(s.bits_per_second, 5000 * 8 / (4 * 0.0166), 1e-3);
    // Spacing differs from capture by 2 ms into the late frame and 2 ms out of it: 4 ms over 4.
    ASSERT_TRUE(s.jitter_ms);
    EXPECT_NEAR(*s.jitter_ms, 1.0, 1e-9);
    ASSERT_TRUE(s.capture_to_arrival_median_ms && s.capture_to_arrival_p99_ms);
    EXPECT_NEAR(*s.capture_to_arrival_median_ms, 6.0, 1e-9);
    EXPECT_NEAR(*s.capture_to_arrival_p99_ms, 8.0, 1e-9);

    // A steady stretch from just after the late frame: the start and its key frame left out.
    const StreamSummary tail = stats.Summarize(3 * 16600);
    EXPECT_EQ(tail.frames, 2u);
    EXPECT_EQ(tail.key_frames, 0u);
    EXPECT_EQ(tail.video_bytes, 2000u);
    EXPECT_NEAR(tail.seconds, 0.0166, 1e-9);
    EXPECT_NEAR(*tail.first_frame_ms, 6.0, 1e-9); // from the stretch's start
    EXPECT_NEAR(*tail.capture_to_arrival_p99_ms, 6.0, 1e-9);
    EXPECT_EQ(stats.Summarize(1000000).frames, 0u);
}

TEST(StreamStats, MeasuresNothingItCannotKnow) {
    StreamStats stats(0);
    StreamSummary s = stats.Summarize();
    EXPECT_EQ(s.frames, 0u);
    EXPECT_FALSE(s.first_frame_ms);
    stats.AddFrame(10, 5, 1, true);
    s = stats.Summarize();
    EXPECT_FALSE(s.jitter_ms) << "no frequency";
    EXPECT_FALSE(s.capture_to_arrival_median_ms) << "no TimeSync";
    EXPECT_EQ(s.frames_per_second, 0);
}

} // namespace
} // namespace quillspring::device_sim
