#include <windows.h>

#include "host/stream/performance_frequency.h"

namespace quillspring {

uint64_t PerformanceCounterFrequency() {
    LARGE_INTEGER frequency{};
    // Cannot fail on Windows XP and later.
    QueryPerformanceFrequency(&frequency);
    return static_cast<uint64_t>(frequency.QuadPart);
}

} // namespace quillspring
