// The millisecond clock that session logic reads, so that tests can move time by hand. The
// product's clock is monotonic and 64-bit, so differences never wrap.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace quillspring {

using MillisecondClock = std::function<uint64_t()>;

// Milliseconds of the steady clock (arbitrary start).
uint64_t SteadyMilliseconds();

// The one place an empty clock is read as the steady clock: what components that take an
// optional clock read.
inline uint64_t NowMilliseconds(const MillisecondClock& clock) {
    return clock ? clock() : SteadyMilliseconds();
}
inline MillisecondClock ClockOrSteady(MillisecondClock clock) {
    return clock ? std::move(clock) : MillisecondClock(SteadyMilliseconds);
}

} // namespace quillspring
