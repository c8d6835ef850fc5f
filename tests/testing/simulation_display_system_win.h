// The display-system seam over the simulated framework's monitors, so that the real mode guard
// acts on the virtual monitors the display driver announces in-process (under Wine the system's
// own display calls see only Wine's one display). Each live monitor is an attached adapter
// "\\.\DISPLAY<connector + 2>" with the driver's container id, its committed mode as the current
// one at a place right of the one before it, and the modes its description listed. A full or
// refresh change to a listed mode is Windows applying it (a commit, then a new swap chain);
// any other mode is refused with -2. Extending succeeds and changes nothing.
#pragma once

#include "host/display/display_system.h"
#include "platform/iddcx/sim_framework.h"

namespace quillspring {

DisplaySystem SimulationDisplaySystem(iddsim::Simulation& sim);

} // namespace quillspring
