// The connection's queue of encoded frames, one deep: a frame not yet sent is replaced by the
// newer one, so that latency stays bounded when the link falls behind. The pending VideoFrame
// message is built in place and its buffer is reused from frame to frame. Safe for one or more
// producers (the capture thread, encoder work-queue threads) and one consumer (the transmit
// thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quillspring {

class OneFrameQueue {
public:
    // Queues the frame as a whole VideoFrame message; true when it replaced an unsent one.
    bool Put(uint64_t captureTime, bool keyframe, std::span<const uint8_t> data);
    // Hands the pending message over by swapping buffers with out; false when none is pending.
    bool Take(std::vector<uint8_t>& out);

private:
    std::mutex mutex_;
    std::vector<uint8_t> pending_;
    bool hasPending_ = false;
};

} // namespace quillspring
