/*
 * Builds the driver's clocks from std::chrono::steady_clock for builds without the Windows clock
 * calls. The tick is in milliseconds and the performance counter in nanoseconds, both read from
 * the same clock.
 */
#include <chrono>

#include "drivers/display/driver/driver_clock.h"

namespace quillspring {

DriverClock SystemDriverClock() {
    using std::chrono::steady_clock;
    DriverClock clock;
    clock.tickMs = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         steady_clock::now().time_since_epoch())
                                         .count());
    };
    clock.performanceCounter = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         steady_clock::now().time_since_epoch())
                                         .count());
    };
    // The frequency is one billion, matching the nanosecond counter, so counter divided by
    // frequency gives seconds: 2500000000 counts is 2.5 s.
    clock.performanceFrequency = [] { return uint64_t{1000000000}; };
    return clock;
}

} // namespace quillspring
