// What the driver does with the device's Input messages: it logs a line when a pointer goes down
// or up, and the sample rate about once a second. One per connection, used by its receive thread.
#pragma once

#include <cstdint>
#include <optional>

#include "common/input_messages.h"

namespace quillspring {

class InputPacketLog {
public:
    void OnBatch(const InputBatch& batch, uint64_t nowMs);

private:
    bool pointerLogged_ = false;
    bool lastDown_ = false;
    uint64_t samples_ = 0;
    uint64_t packets_ = 0;
    std::optional<uint64_t> lastRateTick_;
};

} // namespace quillspring
