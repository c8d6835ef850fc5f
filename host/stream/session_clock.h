// The millisecond clock that session logic reads, so that tests can move time by hand. The
// product's clock is monotonic and 64-bit, so differences never wrap.
#pragma once

#include <cstdint>
#include <functional>

namespace quillspring {

using MillisecondClock = std::function<uint64_t()>;

// Milliseconds of the steady clock (arbitrary start).
uint64_t SteadyMilliseconds();

} // namespace quillspring
