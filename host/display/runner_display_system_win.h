// The display driver runner's monitors as this PC's displays, read through the runner's control
// port on 127.0.0.1 (host/display/listed_monitors.h): test equipment, so that in the main job the
// host's mode guards act on the runner's simulated monitors, which Wine's own display calls never
// see. Only QUILLSPRING_TEST_DISPLAY_PORT selects it; nothing else sets that.
#pragma once

#include <cstdint>

#include "host/display/display_system.h"

namespace quillspring {

// Every call asks the runner afresh over its own connection; an unreachable runner lists no
// display and applies nothing.
DisplaySystem RunnerDisplaySystem(uint16_t port);

} // namespace quillspring
