/*
 * Builds the display-system seam from two lambdas, one listing the simulation's monitors and one
 * applying a mode to a connector.
 */
#include "tests/testing/simulation_display_system_win.h"

#include "tools/screen_runner/simulated_monitors_win.h"

namespace quillspring {

DisplaySystem SimulationDisplaySystem(iddsim::Simulation& sim) {
    // The lambdas keep this pointer, so sim must outlive the returned DisplaySystem.
    iddsim::Simulation* s = &sim;
    return ListedMonitorsDisplaySystem([s] { return ListSimulatedMonitors(*s); },
                                       [s](uint32_t connector, const ListedMode& mode) {
                                           return ApplySimulatedMode(*s, connector, mode);
                                       });
}

} // namespace quillspring
