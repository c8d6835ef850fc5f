// The simulated framework's live monitors as a plain list, and Windows applying a mode to one of
// them: what the runner's control port answers and what the in-process display system of the Wine
// tests reads.
#pragma once

#include <cstdint>
#include <vector>

#include "host/display/listed_monitors.h"
#include "platform/iddcx/sim_framework.h"

namespace quillspring {

// The monitors that arrived and have a committed mode.
std::vector<ListedMonitor> ListSimulatedMonitors(const iddsim::Simulation& sim);
// A commit, then a fresh swap chain; false when no live monitor sits on the connector.
bool ApplySimulatedMode(iddsim::Simulation& sim, uint32_t connector, const ListedMode& mode);

} // namespace quillspring
