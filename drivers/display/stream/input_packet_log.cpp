/*
 * Turns each batch of input samples into driver log lines. A pointer line is written when the
 * latest pointer's down state is seen for the first time or flips. A samples-per-second line is
 * written once at least a second has passed since the previous rate tick. OnBatch keeps its
 * counters and last state between calls, so one instance has to see every batch of a connection,
 * in order.
 */
#include "drivers/display/stream/input_packet_log.h"

#include "drivers/display/driver/driver_log.h"

namespace quillspring {
namespace {

const char* ToolName(uint8_t tool) {
    switch (tool) {
    case kPointerToolPen:
        return "PEN";
    case kPointerToolEraser:
        return "ERASER";
    case kPointerToolFinger:
        return "FINGER";
    default:
        return "UNKNOWN";
    }
}

// Walks the samples from newest to oldest and returns the last pointer of the newest sample that
// has one. Returns null when every sample is empty, and then OnBatch writes no pointer line.
const PointerRecord* LastPointer(const InputBatch& batch) {
    for (auto sample = batch.samples.rbegin(); sample != batch.samples.rend(); ++sample) {
        if (!sample->pointers.empty()) return &sample->pointers.back();
    }
    return nullptr;
}

} // namespace

void InputPacketLog::OnBatch(const InputBatch& batch, uint64_t nowMs) {
    samples_ += batch.samples.size();
    ++packets_;
    if (const PointerRecord* p = LastPointer(batch)) {
        const bool down = (p->flags & kPointerFlagDown) != 0;
        // The first pointer seen is always logged. After that, only a change of the down flag is
        // logged, so a pen held down across many batches gives a single line.
        if (!pointerLogged_ || down != lastDown_) {
            // Coordinates and pressure are 16-bit values scaled to 0..1; for example, x=32768
            // prints 0.500.
            DriverLog("[quillspring] input: %s %s @ (%.3f,%.3f) p=%.2f flags=0x%02x\n",
                      ToolName(p->tool), down ? "DOWN" : "up", p->x / 65535.0, p->y / 65535.0,
                      p->pressure / 65535.0, p->flags);
            pointerLogged_ = true;
            lastDown_ = down;
        }
    }
    // The first batch only stores the tick, but its samples and packet still count toward the next
    // rate line.
    if (lastRateTick_) {
        const uint64_t elapsed = nowMs - *lastRateTick_;
        // Returning here leaves lastRateTick_ unchanged, so the interval keeps growing and the
        // counters keep adding up until a batch arrives at least 1000 ms after the tick.
        if (elapsed < 1000) return;
        DriverLog("[quillspring] input: %llu samples / %llu pkts (~%.0f samp/s)\n",
                  static_cast<unsigned long long>(samples_),
                  static_cast<unsigned long long>(packets_),
                  static_cast<double>(samples_) / (static_cast<double>(elapsed) / 1000.0));
        samples_ = 0;
        packets_ = 0;
    }
    lastRateTick_ = nowMs;
}

} // namespace quillspring
