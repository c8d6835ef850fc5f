/*
 * Guards one deque of whole messages with a mutex. Push appends from any thread and drops the
 * oldest once kCapacity are held, and DrainTo hands over all of them at once.
 */
#include "host/stream/outbound_queue.h"

namespace quillspring {

void OutboundQueue::Push(std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // At capacity the oldest message is dropped, so the queue never holds more than kCapacity.
    if (messages_.size() >= kCapacity) messages_.pop_front();
    messages_.push_back(std::move(message));
}

bool OutboundQueue::DrainTo(std::vector<uint8_t>& out) {
    std::deque<std::vector<uint8_t>> drained;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (messages_.empty()) return false;
        // The messages are swapped out under the lock and copied after it is released, so pushers
        // never wait on the copy.
        drained.swap(messages_);
    }
    for (const auto& message : drained) out.insert(out.end(), message.begin(), message.end());
    return true;
}

bool OutboundQueue::Empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.empty();
}

} // namespace quillspring
