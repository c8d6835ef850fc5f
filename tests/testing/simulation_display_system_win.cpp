#include "tests/testing/simulation_display_system_win.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quillspring {
namespace {

constexpr uint64_t kAdapterLuid = 0x51530002;
constexpr long kBadMode = -2;
constexpr long kBadParam = -5;

struct LiveMonitor {
    iddsim::SimMonitorInfo info;
    std::string name;
    int32_t x = 0;
};

std::vector<LiveMonitor> LiveMonitors(iddsim::Simulation& sim) {
    std::vector<iddsim::SimMonitorInfo> monitors = sim.Monitors();
    std::sort(monitors.begin(), monitors.end(),
              [](const auto& a, const auto& b) { return a.connector < b.connector; });
    std::vector<LiveMonitor> live;
    int32_t x = 0;
    for (iddsim::SimMonitorInfo& info : monitors) {
        if (!info.arrived || !info.committed) continue;
        LiveMonitor monitor;
        monitor.name = "\\\\.\\DISPLAY" + std::to_string(info.connector + 2);
        monitor.x = x;
        x += static_cast<int32_t>(info.committed->width);
        monitor.info = std::move(info);
        live.push_back(std::move(monitor));
    }
    return live;
}

std::string InterfacePath(uint32_t connector) {
    return "\\\\?\\DISPLAY#VQK0001#sim" + std::to_string(connector) +
           "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
}

DisplayMode ModeOf(const iddsim::SimMode& mode, int32_t x) {
    return {mode.width, mode.height, 32, mode.refreshHz, 0, x, 0};
}

std::optional<LiveMonitor> Find(iddsim::Simulation& sim, const std::string& name) {
    for (LiveMonitor& monitor : LiveMonitors(sim)) {
        if (monitor.name == name) return std::move(monitor);
    }
    return std::nullopt;
}

long Change(iddsim::Simulation& sim, const std::string& name, ModeChangeKind kind,
            const DisplayMode& mode) {
    const std::optional<LiveMonitor> monitor = Find(sim, name);
    if (!monitor) return kBadParam;
    if (kind == ModeChangeKind::Position) return 0;
    const iddsim::SimMode& committed = *monitor->info.committed;
    iddsim::SimMode wanted{mode.width, mode.height, mode.refreshHz};
    if (kind == ModeChangeKind::RefreshOnly)
        wanted = {committed.width, committed.height, mode.refreshHz};
    const std::vector<iddsim::SimMode>& listed = monitor->info.modes;
    if (std::find(listed.begin(), listed.end(), wanted) == listed.end()) return kBadMode;
    return sim.ApplyMode(monitor->info.handle, wanted) ? 0 : kBadParam;
}

DisplayConfig Query(iddsim::Simulation& sim) {
    DisplayConfig config;
    for (const LiveMonitor& monitor : LiveMonitors(sim)) {
        const iddsim::SimMode& m = *monitor.info.committed;
        DisplayConfigPath path;
        path.source_adapter = path.target_adapter = kAdapterLuid;
        path.source_id = monitor.info.connector;
        path.target_id = monitor.info.connector;
        path.source_mode_index = static_cast<uint32_t>(config.modes.size());
        config.modes.push_back({DisplayConfigModeKind::Source, path.source_id, kAdapterLuid,
                                monitor.x, 0, m.width, m.height});
        path.target_mode_index = static_cast<uint32_t>(config.modes.size());
        config.modes.push_back(
            {DisplayConfigModeKind::Target, path.target_id, kAdapterLuid, 0, 0, m.width, m.height});
        config.paths.push_back(path);
    }
    return config;
}

} // namespace

DisplaySystem SimulationDisplaySystem(iddsim::Simulation& sim) {
    DisplaySystem system;
    iddsim::Simulation* s = &sim;
    system.adapters = [s] {
        std::vector<DisplayAdapter> adapters;
        for (const LiveMonitor& monitor : LiveMonitors(*s)) {
            DisplayAdapter adapter;
            adapter.device_name = monitor.name;
            adapter.device_string = "QuillSpring Screen";
            adapter.state_flags = kAdapterAttachedToDesktop;
            adapter.monitors.push_back({"MONITOR\\VQK0001\\sim", "Generic PnP Monitor",
                                        InterfacePath(monitor.info.connector), kMonitorActive});
            adapters.push_back(std::move(adapter));
        }
        return adapters;
    };
    system.container_ids_readable = [] { return true; };
    system.container_id = [s](const std::string& path) -> std::optional<ContainerIdProperty> {
        for (const LiveMonitor& monitor : LiveMonitors(*s)) {
            if (InterfacePath(monitor.info.connector) == path) {
                return ContainerIdProperty{monitor.info.containerId, kPropertyTypeGuid};
            }
        }
        return std::nullopt;
    };
    system.current_mode = [s](const std::string& name) -> std::optional<DisplayMode> {
        const std::optional<LiveMonitor> monitor = Find(*s, name);
        if (!monitor) return std::nullopt;
        return ModeOf(*monitor->info.committed, monitor->x);
    };
    system.modes = [s](const std::string& name) {
        std::vector<DisplayMode> modes;
        if (const std::optional<LiveMonitor> monitor = Find(*s, name)) {
            for (const iddsim::SimMode& mode : monitor->info.modes)
                modes.push_back(ModeOf(mode, 0));
        }
        return modes;
    };
    system.change_mode = [s](const std::string& name, ModeChangeKind kind,
                             const DisplayMode& mode) { return Change(*s, name, kind, mode); };
    system.query_config = [s](bool) { return Query(*s); };
    system.source_name = [s](uint64_t, uint32_t source) -> std::optional<std::string> {
        for (const LiveMonitor& monitor : LiveMonitors(*s)) {
            if (monitor.info.connector == source) return monitor.name;
        }
        return std::nullopt;
    };
    system.target_monitor_path = [](uint64_t, uint32_t target) -> std::optional<std::string> {
        return InterfacePath(target);
    };
    system.target_preferred_mode = [](uint64_t, uint32_t) -> std::optional<TargetPreferredMode> {
        return std::nullopt;
    };
    system.set_topology_extend = [] { return 0L; };
    system.spawn_display_switch_extend = [] { return 0UL; };
    system.monitor_rects = [s] {
        std::vector<MonitorRect> rects;
        for (const LiveMonitor& monitor : LiveMonitors(*s)) {
            const iddsim::SimMode& m = *monitor.info.committed;
            rects.push_back({monitor.name, monitor.x, 0, monitor.x + static_cast<int32_t>(m.width),
                             static_cast<int32_t>(m.height)});
        }
        return rects;
    };
    return system;
}

} // namespace quillspring
