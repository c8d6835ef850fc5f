/*
 * Put rebuilds the single pending VideoFrame message in the same buffer under the lock, replacing
 * any unsent one. Take swaps it out, so the caller's previous buffer becomes the one the next Put
 * fills.
 */
#include "drivers/display/stream/one_frame_queue.h"

#include "common/stream_messages.h"

namespace quillspring {

bool OneFrameQueue::Put(uint64_t captureTime, bool keyframe, std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool replaced = hasPending_;
    BuildVideoFrameMessage(pending_, captureTime, keyframe, data);
    hasPending_ = true;
    return replaced;
}

bool OneFrameQueue::Take(std::vector<uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasPending_) return false;
    out.swap(pending_);
    hasPending_ = false;
    return true;
}

} // namespace quillspring
