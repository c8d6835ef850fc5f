// What the device measures of the stream it receives, on its own clock (microseconds of a steady
// clock): frames, bytes, key frames, the time to the first frame, frame-to-frame jitter, and the
// time from the driver's capture of a frame to its arrival on the device. The driver stamps each
// frame with its performance counter; TimeSync exchanges map that counter onto the device's clock
// through the exchange with the shortest round trip, whose midpoint is closest to the moment
// the driver read its counter.
//
// Not thread-safe: the device's thread owns it (snapshots are copies).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillspring::device_sim {

class DriverClockMapping {
public:
    // One TimeSync exchange: sent and received on the device's clock, the driver's counter in
    // between.
    void AddExchange(uint64_t sent_us, uint64_t received_us, uint64_t driver_counter);
    // The driver's counter frequency, from its Hello; 0 is ignored.
    void SetFrequency(uint64_t counts_per_second);
    // The device time of a driver counter value; nothing before an exchange and a frequency.
    std::optional<double> ToDeviceMicroseconds(uint64_t driver_counter) const;
    std::optional<uint64_t> BestRoundTripMicroseconds() const;
    uint64_t Frequency() const { return frequency_; }

private:
    struct Exchange {
        uint64_t round_trip_us = 0;
        double midpoint_us = 0;
        uint64_t driver_counter = 0;
    };
    std::optional<Exchange> best_;
    uint64_t frequency_ = 0;
};

struct StreamSummary {
    uint64_t frames = 0;
    uint64_t key_frames = 0;
    uint64_t video_bytes = 0;  // access units
    uint64_t stream_bytes = 0; // every message byte received
    double seconds = 0;        // first frame to last frame
    double frames_per_second = 0;
    double bits_per_second = 0;           // of the access units
    std::optional<double> first_frame_ms; // from the connection's start
    // Mean of |arrival spacing - capture spacing| between consecutive frames: what the road adds
    // to the even pace of capture.
    std::optional<double> jitter_ms;
    std::optional<double> capture_to_arrival_median_ms;
    std::optional<double> capture_to_arrival_p99_ms;
    std::optional<uint64_t> time_sync_round_trip_us;
};

class StreamStats {
public:
    explicit StreamStats(uint64_t start_us) : start_us_(start_us) {}

    void AddStreamBytes(uint64_t n) { stream_bytes_ += n; }
    void AddFrame(uint64_t arrival_us, uint64_t capture_counter, uint64_t bytes, bool key_frame);
    DriverClockMapping& Clock() { return clock_; }

    // Over every frame, or over those that arrived at or after from_us (then the time to the
    // first frame is counted from from_us).
    StreamSummary Summarize(uint64_t from_us = 0) const;

private:
    struct Arrival {
        uint64_t arrival_us = 0;
        uint64_t capture_counter = 0;
        uint64_t bytes = 0;
        bool key_frame = false;
    };
    uint64_t start_us_;
    uint64_t stream_bytes_ = 0;
    std::vector<Arrival> arrivals_;
    DriverClockMapping clock_;
};

} // namespace quillspring::device_sim
