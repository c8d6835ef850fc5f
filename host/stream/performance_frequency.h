// The performance-counter frequency of this PC (counts per second), which the host's placeholder
// Hello carries like the driver's own Hello does.
#pragma once

#include <cstdint>

namespace quillspring {

uint64_t PerformanceCounterFrequency();

} // namespace quillspring
