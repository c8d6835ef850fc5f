// The road of the driver's stream to a device, measured three ways on loopback: a plain TCP copy
// (the upper bound: nothing but moving bytes), and the host's own socket session, clear and sealed,
// with the same stand-in driver (the driver's connection code) at one end and the device simulator
// at the other. Measurements for the benchmark, not tests: nothing here asserts a figure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quillspring::bench {

enum class Road { PlainCopy, HostClear, HostSealed };
const char* RoadName(Road road);

struct Throughput {
    double megabytes_per_second = 0; // stream bytes the device received, 10^6 per second
    uint64_t frames = 0;
    bool ok = false;
};

// Whole VideoFrames of frame_bytes, as fast as the road takes them (the driver replaces a frame
// that has not left yet, as it does for a slow link), for the given time after a short warm-up.
Throughput MeasureThroughput(Road road, size_t frame_bytes, std::chrono::milliseconds duration);

struct TimeInHost {
    double median_ms = 0;
    double p99_ms = 0;
    size_t frames = 0;
    bool ok = false;
};

// Frames of frame_bytes at frames_per_second, in FrameChunk pieces as apps ask for them: for each,
// the time from the read that took its first byte from the driver's socket to the write that
// handed its last byte to the device's.
TimeInHost MeasureTimeInHost(Road road, size_t frame_bytes, uint32_t frames_per_second,
                             std::chrono::milliseconds duration);

} // namespace quillspring::bench
