// The pen driver's queue of input reports waiting for a read: 64 reports in a ring, and the switch
// byte of the last report handed to a read.
//
// A full queue makes room by dropping a report that changes nothing the reader would miss: from
// the oldest on, the first whose switch byte repeats the one before it (before the oldest stands
// the last delivered report). Only when every report is a transition does the oldest go. So tip,
// button and range changes survive a reader that falls behind; only moves are thinned.
//
// Plain data: a zeroed queue is a valid empty one, so it lives directly in the framework's zeroed
// device context. Not thread-safe: the driver holds its spin lock around every call.
#pragma once

#include <cstdint>
#include <type_traits>

#include "common/hid_pen_report.h"

namespace quillspring::pen {

inline constexpr uint32_t kPenReportQueueCapacity = 64;

struct PenReportQueue {
    HidPenReportBytes ring[kPenReportQueueCapacity];
    uint32_t head;  // index of the oldest report
    uint32_t count; // 0..64
    uint8_t lastSwitches;
};
static_assert(std::is_trivially_default_constructible_v<PenReportQueue>);
static_assert(std::is_trivially_copyable_v<PenReportQueue>);

// Appends the report, dropping one as above when the queue is full.
void PushPenReport(PenReportQueue& queue, const HidPenReportBytes& report);
// Takes the oldest report and remembers its switches as delivered; false when empty.
[[nodiscard]] bool PopPenReport(PenReportQueue& queue, HidPenReportBytes& report);
// A report that went straight to a waiting read, past the ring.
void NotePenReportDelivered(PenReportQueue& queue, const HidPenReportBytes& report);

} // namespace quillspring::pen
