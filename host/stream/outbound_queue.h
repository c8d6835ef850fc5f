// Host messages made on other threads (the audio leg's packets) that wait for the next message
// boundary of the driver-to-device stream. At most 48 are kept; a push onto a full queue drops
// the oldest. Push from any thread; DrainTo and Empty from the driver-reading thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace quillspring {

class OutboundQueue {
public:
    static constexpr size_t kCapacity = 48;

    // message is one whole message.
    void Push(std::vector<uint8_t> message);
    // Appends every queued message, oldest first, to out and empties the queue; false when empty.
    bool DrainTo(std::vector<uint8_t>& out);
    bool Empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::vector<uint8_t>> messages_;
};

} // namespace quillspring
