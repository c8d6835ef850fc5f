/*
 * Keeps pen reports in a fixed ring addressed by head plus position, masked to the capacity. Push
 * appends at position count. On a full ring it first shifts every report after the victim one
 * place toward the head, then appends into the freed last slot. Pop and NotePenReportDelivered
 * record the switch byte that the victim search starts from.
 */
#include "drivers/pen/pen_report_queue.h"

namespace quillspring::pen {
namespace {

// Masking needs a power-of-two capacity. With 64 slots, head 60 plus position 5 wraps to slot 1.
constexpr uint32_t kMask = kPenReportQueueCapacity - 1;
static_assert((kPenReportQueueCapacity & kMask) == 0, "the ring index wraps with a mask");

uint32_t Slot(const PenReportQueue& queue, uint32_t position) {
    return (queue.head + position) & kMask;
}

uint8_t SwitchesOf(const HidPenReportBytes& report) {
    return report[hid_pen_offset::kSwitches];
}

// Position (0 = oldest) of the report a full queue gives up.
uint32_t PositionToDrop(const PenReportQueue& queue) {
    uint8_t previous = queue.lastSwitches;
    for (uint32_t position = 0; position < queue.count; ++position) {
        const uint8_t switches = SwitchesOf(queue.ring[Slot(queue, position)]);
        if (switches == previous) return position;
        previous = switches;
    }
    return 0;
}

} // namespace

void PushPenReport(PenReportQueue& queue, const HidPenReportBytes& report) {
    if (queue.count >= kPenReportQueueCapacity) {
        queue.count = kPenReportQueueCapacity;
        // Close the gap: everything behind the dropped report moves one place towards the head.
        for (uint32_t position = PositionToDrop(queue); position + 1 < queue.count; ++position) {
            queue.ring[Slot(queue, position)] = queue.ring[Slot(queue, position + 1)];
        }
        queue.count -= 1;
    }
    // With room, slot head+count is the first free one; after a drop, it is the slot the shift
    // vacated.
    queue.ring[Slot(queue, queue.count)] = report;
    queue.count += 1;
}

bool PopPenReport(PenReportQueue& queue, HidPenReportBytes& report) {
    if (queue.count == 0) return false;
    report = queue.ring[queue.head & kMask];
    // The head is stored masked, so it stays in 0..63 and never overflows.
    queue.head = (queue.head + 1) & kMask;
    queue.count -= 1;
    queue.lastSwitches = SwitchesOf(report);
    return true;
}

void NotePenReportDelivered(PenReportQueue& queue, const HidPenReportBytes& report) {
    queue.lastSwitches = SwitchesOf(report);
}

} // namespace quillspring::pen
