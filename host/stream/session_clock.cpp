/*
 * Reads the steady clock as whole milliseconds since its own epoch, with duration_cast truncating
 * any fraction.
 */
#include "host/stream/session_clock.h"

#include <chrono>

namespace quillspring {

uint64_t SteadyMilliseconds() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace quillspring
