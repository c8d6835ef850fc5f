// The display driver's clocks, handed to components as function objects so that tests can drive
// time: a millisecond tick (GetTickCount64) for periods and deadlines, and the performance counter
// with its frequency, the unit of every time stamp the driver sends.
#pragma once

#include <cstdint>
#include <functional>

namespace quillspring {

struct DriverClock {
    std::function<uint64_t()> tickMs;
    std::function<uint64_t()> performanceCounter;
    std::function<uint64_t()> performanceFrequency;
};

// The system's clocks; one definition per build.
DriverClock SystemDriverClock();

} // namespace quillspring
