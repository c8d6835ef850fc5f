// The native build counts in the steady clock's ticks.
#include <chrono>

#include "host/stream/performance_frequency.h"

namespace quillspring {

uint64_t PerformanceCounterFrequency() {
    using Period = std::chrono::steady_clock::period;
    return static_cast<uint64_t>(Period::den / Period::num);
}

} // namespace quillspring
