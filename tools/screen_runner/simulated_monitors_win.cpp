/*
 * Turns the simulation's monitors into ListedMonitor entries and applies modes to them. Both
 * functions look only at monitors that arrived and have a committed mode.
 */
#include "tools/screen_runner/simulated_monitors_win.h"

namespace quillspring {

std::vector<ListedMonitor> ListSimulatedMonitors(const iddsim::Simulation& sim) {
    std::vector<ListedMonitor> listed;
    for (const iddsim::SimMonitorInfo& info : sim.Monitors()) {
        // Monitors without a committed mode are left out, because current is copied from that
        // mode.
        if (!info.arrived || !info.committed) continue;
        ListedMonitor monitor;
        monitor.connector = info.connector;
        monitor.container_id = info.containerId;
        monitor.current = {info.committed->width, info.committed->height,
                           info.committed->refreshHz};
        for (const iddsim::SimMode& mode : info.modes)
            monitor.modes.push_back({mode.width, mode.height, mode.refreshHz});
        listed.push_back(std::move(monitor));
    }
    return listed;
}

bool ApplySimulatedMode(iddsim::Simulation& sim, uint32_t connector, const ListedMode& mode) {
    for (const iddsim::SimMonitorInfo& info : sim.Monitors()) {
        // The first live monitor on the connector takes the mode, and sim.ApplyMode's result is
        // returned as it stands.
        if (info.arrived && info.committed && info.connector == connector) {
            return sim.ApplyMode(info.handle, {mode.width, mode.height, mode.refreshHz});
        }
    }
    return false;
}

} // namespace quillspring
