/*
 * Builds the driver's clocks from Windows calls: GetTickCount64 for the millisecond tick, and
 * QueryPerformanceCounter with QueryPerformanceFrequency for time stamps. Each lambda reads the
 * system afresh on every call.
 */
#include <windows.h>

#include "drivers/display/driver/driver_clock.h"

namespace quillspring {

DriverClock SystemDriverClock() {
    DriverClock clock;
    clock.tickMs = [] { return static_cast<uint64_t>(GetTickCount64()); };
    clock.performanceCounter = [] {
        LARGE_INTEGER value{};
        QueryPerformanceCounter(&value);
        return static_cast<uint64_t>(value.QuadPart);
    };
    clock.performanceFrequency = [] {
        LARGE_INTEGER value{};
        QueryPerformanceFrequency(&value);
        return static_cast<uint64_t>(value.QuadPart);
    };
    return clock;
}

} // namespace quillspring
