// How a session reaches the process's audio hub; empty hooks: the host has no hub.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quillspring {

struct AudioHubHooks {
    // Subscribes the callback (called on the capture thread with each message); 0 when refused.
    std::function<uint64_t(std::function<void(std::vector<uint8_t>)> deliver)> subscribe;
    std::function<void(uint64_t id)> unsubscribe;
    // The `audio` setting, read at each ClientCaps.
    std::function<bool()> enabled;
};

} // namespace quillspring
