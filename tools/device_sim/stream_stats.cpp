/*
 * Implements the device's stream measurements. DriverClockMapping keeps the exchange with the
 * shortest round trip and maps driver counter values onto device microseconds from that exchange's
 * midpoint and the counter frequency. StreamStats records arrivals in order, and Summarize derives
 * pace, bit rate, jitter and capture-to-arrival percentiles over a tail of them. Jitter needs only
 * the frequency; latency needs both a frequency and an exchange.
 */
#include "tools/device_sim/stream_stats.h"

#include <algorithm>
#include <cmath>

namespace quillspring::device_sim {
namespace {

// The value below which the given share of the sorted values lie (nearest rank).
double Percentile(const std::vector<double>& sorted, double share) {
    // The rank is ceil(share * n), clamped to 1..n and used 1-based. For five values, 0.5 gives
    // rank 3, the middle one, and 0.99 gives rank 5, the largest. Summarize calls this only when
    // it has values.
    const auto rank = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

} // namespace

void DriverClockMapping::AddExchange(uint64_t sent_us, uint64_t received_us,
                                     uint64_t driver_counter) {
    // An exchange whose reply seems to come before its send is dropped; the round-trip subtraction
    // would otherwise wrap.
    if (received_us < sent_us) return;
    const Exchange exchange{received_us - sent_us,
                            (static_cast<double>(sent_us) + static_cast<double>(received_us)) / 2,
                            driver_counter};
    // With <=, a later exchange with an equal round trip replaces the earlier one.
    if (!best_ || exchange.round_trip_us <= best_->round_trip_us) best_ = exchange;
}

void DriverClockMapping::SetFrequency(uint64_t counts_per_second) {
    if (counts_per_second != 0) frequency_ = counts_per_second;
}

std::optional<double> DriverClockMapping::ToDeviceMicroseconds(uint64_t driver_counter) const {
    if (!best_ || frequency_ == 0) return std::nullopt;
    // Signed: a frame captured before the exchange lies before its midpoint.
    const double counts =
        static_cast<double>(static_cast<int64_t>(driver_counter - best_->driver_counter));
    // At 10,000,000 counts per second, a counter 5000 below the exchange's gives -5000 * 1e6 / 1e7
    // = -500 us from the midpoint.
    return best_->midpoint_us + counts * 1e6 / static_cast<double>(frequency_);
}

std::optional<uint64_t> DriverClockMapping::BestRoundTripMicroseconds() const {
    if (!best_) return std::nullopt;
    return best_->round_trip_us;
}

void StreamStats::AddFrame(uint64_t arrival_us, uint64_t capture_counter, uint64_t bytes,
                           bool key_frame) {
    arrivals_.push_back({arrival_us, capture_counter, bytes, key_frame});
}

StreamSummary StreamStats::Summarize(uint64_t from_us) const {
    // Arrivals are in time order: the window is a tail of them.
    const auto first =
        std::find_if(arrivals_.begin(), arrivals_.end(),
                     [from_us](const Arrival& a) { return a.arrival_us >= from_us; });
    // A copy of the arrivals at or after from_us; from_us of 0 keeps them all.
    const std::vector<Arrival> arrivals(first, arrivals_.end());
    StreamSummary s;
    s.frames = arrivals.size();
    for (const Arrival& a : arrivals) {
        s.video_bytes += a.bytes;
        if (a.key_frame) ++s.key_frames;
    }
    s.stream_bytes = stream_bytes_;
    s.time_sync_round_trip_us = clock_.BestRoundTripMicroseconds();
    if (arrivals.empty()) return s;
    s.first_frame_ms =
        static_cast<double>(arrivals.front().arrival_us - std::max(start_us_, from_us)) / 1000;
    s.seconds = static_cast<double>(arrivals.back().arrival_us - arrivals.front().arrival_us) / 1e6;
    // A single frame, or frames all at one instant, span zero seconds, and the rates then stay 0.
    if (s.seconds > 0) {
        // The count is of intervals, not frames: 5 frames give 4 intervals.
        s.frames_per_second = static_cast<double>(arrivals.size() - 1) / s.seconds;
        s.bits_per_second = static_cast<double>(s.video_bytes) * 8 / s.seconds;
    }
    const uint64_t frequency = clock_.Frequency();
    if (frequency != 0 && arrivals.size() >= 2) {
        double sum = 0;
        for (size_t i = 1; i < arrivals.size(); ++i) {
            const double arrival_ms =
                static_cast<double>(arrivals[i].arrival_us - arrivals[i - 1].arrival_us) / 1000;
            // Capture spacing in ms from driver counts. The signed cast keeps a counter that went
            // backwards as a negative spacing.
            const double capture_ms =
                static_cast<double>(static_cast<int64_t>(arrivals[i].capture_counter -
                                                         arrivals[i - 1].capture_counter)) *
                1000 / static_cast<double>(frequency);
            sum += std::fabs(arrival_ms - capture_ms);
        }
        s.jitter_ms = sum / static_cast<double>(arrivals.size() - 1);
    }
    std::vector<double> latencies;
    for (const Arrival& a : arrivals) {
        if (const auto captured = clock_.ToDeviceMicroseconds(a.capture_counter)) {
            // Latency in ms, the arrival minus the mapped capture time. A frame is skipped only
            // when the mapping has no exchange or no frequency, so either every frame counts or
            // none does.
            latencies.push_back((static_cast<double>(a.arrival_us) - *captured) / 1000);
        }
    }
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        s.capture_to_arrival_median_ms = Percentile(latencies, 0.5);
        s.capture_to_arrival_p99_ms = Percentile(latencies, 0.99);
    }
    return s;
}

} // namespace quillspring::device_sim
