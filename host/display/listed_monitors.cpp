/*
 * Builds a DisplaySystem over a monitor list supplied by a callback, plus the text line formats
 * for monitor listings and mode-apply requests. Most queries call the list afresh through Place,
 * which sorts by connector, names each monitor DISPLAY(connector+2) and lays them left to right
 * from x = 0 on one adapter id. Mode changes are checked against the monitor's listed modes and
 * then passed to the apply callback. Each parser accepts only the exact word layout its writer
 * produces and rejects extra words.
 */
#include "host/display/listed_monitors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace quillspring {
namespace {

// The single adapter id that every path and mode carries; source_name and target_monitor_path
// ignore their adapter argument.
constexpr uint64_t kAdapterLuid = 0x51530002;
// change_mode results: kBadMode for a mode not in the monitor's list, kBadParam for an unknown
// name, a missing apply callback or an apply that returns false.
constexpr long kBadMode = -2;
constexpr long kBadParam = -5;
// A monitor line listing more modes than this is rejected as a whole.
constexpr size_t kMaxModes = 256;

struct Placed {
    ListedMonitor monitor;
    std::string name;
    int32_t x = 0;
};

// Example: connector 1 (1920 wide) and connector 0 (1280 wide) sort to 0 then 1, becoming DISPLAY2
// at x=0 and DISPLAY3 at x=1280. An empty list callback yields no monitors.
std::vector<Placed> Place(const ListMonitors& list) {
    std::vector<ListedMonitor> monitors = list ? list() : std::vector<ListedMonitor>{};
    std::sort(monitors.begin(), monitors.end(),
              [](const auto& a, const auto& b) { return a.connector < b.connector; });
    std::vector<Placed> placed;
    int32_t x = 0;
    for (ListedMonitor& monitor : monitors) {
        Placed p;
        p.name = "\\\\.\\DISPLAY" + std::to_string(monitor.connector + 2);
        p.x = x;
        x += static_cast<int32_t>(monitor.current.width);
        p.monitor = std::move(monitor);
        placed.push_back(std::move(p));
    }
    return placed;
}

// Both container_id and target_monitor_path rely on this path, so the two always agree on each
// connector's path.
std::string InterfacePath(uint32_t connector) {
    return "\\\\?\\DISPLAY#VQK0001#sim" + std::to_string(connector) +
           "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
}

// Listed modes carry no position, so y is always 0; callers pass the placement x for the current
// mode and 0 for enumerated ones.
DisplayMode ModeOf(const ListedMode& mode, int32_t x) {
    return {mode.width, mode.height, 32, mode.refreshHz, 0, x, 0};
}

// Runs Place again, so the answer reflects what the list callback returns at this call.
std::optional<Placed> Find(const ListMonitors& list, const std::string& name) {
    for (Placed& p : Place(list)) {
        if (p.name == name) return std::move(p);
    }
    return std::nullopt;
}

// RefreshOnly keeps the current size and takes only the requested refresh: for a current
// 1920x1080, a request of 1280x720@144 checks 1920x1080@144. Position changes for a known name
// report 0 without moving anything.
long Change(const ListMonitors& list, const ApplyMonitorMode& apply, const std::string& name,
            ModeChangeKind kind, const DisplayMode& mode) {
    const std::optional<Placed> p = Find(list, name);
    if (!p) return kBadParam;
    if (kind == ModeChangeKind::Position) return 0;
    ListedMode wanted{mode.width, mode.height, mode.refreshHz};
    if (kind == ModeChangeKind::RefreshOnly)
        wanted = {p->monitor.current.width, p->monitor.current.height, mode.refreshHz};
    const std::vector<ListedMode>& listed = p->monitor.modes;
    if (std::find(listed.begin(), listed.end(), wanted) == listed.end()) return kBadMode;
    return apply && apply(p->monitor.connector, wanted) ? 0 : kBadParam;
}

// One path per monitor with source and target ids both equal to the connector. Its source mode (at
// the placed x) and target mode are appended in turn, so path i points at modes 2i and 2i+1.
DisplayConfig Query(const ListMonitors& list) {
    DisplayConfig config;
    for (const Placed& p : Place(list)) {
        const ListedMode& m = p.monitor.current;
        DisplayConfigPath path;
        path.source_adapter = path.target_adapter = kAdapterLuid;
        path.source_id = p.monitor.connector;
        path.target_id = p.monitor.connector;
        path.source_mode_index = static_cast<uint32_t>(config.modes.size());
        config.modes.push_back({DisplayConfigModeKind::Source, path.source_id, kAdapterLuid, p.x, 0,
                                m.width, m.height});
        path.target_mode_index = static_cast<uint32_t>(config.modes.size());
        config.modes.push_back(
            {DisplayConfigModeKind::Target, path.target_id, kAdapterLuid, 0, 0, m.width, m.height});
        config.paths.push_back(path);
    }
    return config;
}

// The next space-separated word of the line, or empty at its end.
std::string_view NextWord(std::string_view& line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// The whole text must be decimal digits: from_chars for an unsigned type rejects a sign, and a
// value past uint32 fails as out of range.
bool ParseNumber(std::string_view text, uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "WxH@Hz", each part 1..65535.
std::optional<ListedMode> ParseMode(std::string_view text) {
    const size_t x = text.find('x');
    const size_t at = text.find('@');
    if (x == std::string_view::npos || at == std::string_view::npos || at < x) return std::nullopt;
    ListedMode mode;
    if (!ParseNumber(text.substr(0, x), mode.width) ||
        !ParseNumber(text.substr(x + 1, at - x - 1), mode.height) ||
        !ParseNumber(text.substr(at + 1), mode.refreshHz)) {
        return std::nullopt;
    }
    for (const uint32_t part : {mode.width, mode.height, mode.refreshHz}) {
        if (part == 0 || part > 0xFFFF) return std::nullopt;
    }
    return mode;
}

std::string ModeText(const ListedMode& mode) {
    return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
           std::to_string(mode.refreshHz);
}

// Exactly two hex digits per byte, in byte order, with no separators or prefix; from_chars accepts
// either letter case.
std::optional<Guid> ParseGuidHex(std::string_view text) {
    if (text.size() != 2 * kGuidSize) return std::nullopt;
    std::array<uint8_t, kGuidSize> bytes{};
    for (size_t i = 0; i < kGuidSize; ++i) {
        const char* begin = text.data() + 2 * i;
        const auto [end, error] = std::from_chars(begin, begin + 2, bytes[i], 16);
        if (error != std::errc() || end != begin + 2) return std::nullopt;
    }
    return GuidFromBytes(bytes);
}

} // namespace

// list and apply are captured by value in each lambda. Container ids are always readable and typed
// as GUIDs, preferred modes never exist, and the extend and the switcher spawn always report 0.
DisplaySystem ListedMonitorsDisplaySystem(ListMonitors list, ApplyMonitorMode apply) {
    DisplaySystem system;
    system.adapters = [list] {
        std::vector<DisplayAdapter> adapters;
        for (const Placed& p : Place(list)) {
            DisplayAdapter adapter;
            adapter.device_name = p.name;
            adapter.device_string = "QuillSpring Screen";
            adapter.state_flags = kAdapterAttachedToDesktop;
            adapter.monitors.push_back({"MONITOR\\VQK0001\\sim", "Generic PnP Monitor",
                                        InterfacePath(p.monitor.connector), kMonitorActive});
            adapters.push_back(std::move(adapter));
        }
        return adapters;
    };
    system.container_ids_readable = [] { return true; };
    // Answers only for interface paths this system produced, found by rebuilding each monitor's
    // path.
    system.container_id = [list](const std::string& path) -> std::optional<ContainerIdProperty> {
        for (const Placed& p : Place(list)) {
            if (InterfacePath(p.monitor.connector) == path) {
                return ContainerIdProperty{p.monitor.container_id, kPropertyTypeGuid};
            }
        }
        return std::nullopt;
    };
    system.current_mode = [list](const std::string& name) -> std::optional<DisplayMode> {
        const std::optional<Placed> p = Find(list, name);
        if (!p) return std::nullopt;
        return ModeOf(p->monitor.current, p->x);
    };
    system.modes = [list](const std::string& name) {
        std::vector<DisplayMode> modes;
        if (const std::optional<Placed> p = Find(list, name)) {
            for (const ListedMode& mode : p->monitor.modes) modes.push_back(ModeOf(mode, 0));
        }
        return modes;
    };
    system.change_mode = [list, apply](const std::string& name, ModeChangeKind kind,
                                       const DisplayMode& mode) {
        return Change(list, apply, name, kind, mode);
    };
    system.query_config = [list](bool) { return Query(list); };
    // The source id equals the connector because Query sets it so.
    system.source_name = [list](uint64_t, uint32_t source) -> std::optional<std::string> {
        for (const Placed& p : Place(list)) {
            if (p.monitor.connector == source) return p.name;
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
    system.monitor_rects = [list] {
        std::vector<MonitorRect> rects;
        for (const Placed& p : Place(list)) {
            const ListedMode& m = p.monitor.current;
            // Each rectangle spans from x to x plus the current width, and from 0 to the current
            // height.
            rects.push_back({p.name, p.x, 0, p.x + static_cast<int32_t>(m.width),
                             static_cast<int32_t>(m.height)});
        }
        return rects;
    };
    return system;
}

// Writes "monitor <connector> <id hex> <current> <modes>", with modes joined by commas. A monitor
// with no modes ends in a trailing space, which ParseMonitorLine accepts.
std::string MonitorLine(const ListedMonitor& monitor) {
    std::string line = "monitor " + std::to_string(monitor.connector) + " ";
    for (const uint8_t byte : GuidToBytes(monitor.container_id)) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        line += hex;
    }
    line += " " + ModeText(monitor.current) + " ";
    for (size_t i = 0; i < monitor.modes.size(); ++i) {
        if (i > 0) line += ',';
        line += ModeText(monitor.modes[i]);
    }
    return line;
}

std::optional<ListedMonitor> ParseMonitorLine(std::string_view line) {
    ListedMonitor monitor;
    if (NextWord(line) != "monitor" || !ParseNumber(NextWord(line), monitor.connector)) {
        return std::nullopt;
    }
    const std::optional<Guid> id = ParseGuidHex(NextWord(line));
    const std::optional<ListedMode> current = ParseMode(NextWord(line));
    if (!id || !current) return std::nullopt;
    monitor.container_id = *id;
    monitor.current = *current;
    std::string_view modes = NextWord(line);
    // Any word after the mode list fails the line, and an empty mode list is allowed.
    if (!NextWord(line).empty()) return std::nullopt;
    while (!modes.empty()) {
        const size_t comma = std::min(modes.find(','), modes.size());
        const std::optional<ListedMode> mode = ParseMode(modes.substr(0, comma));
        // The check comes before the push, so the line fails at the mode after the cap. An empty
        // item from a leading or doubled comma fails ParseMode, while a single trailing comma
        // empties the rest and ends the loop.
        if (!mode || monitor.modes.size() >= kMaxModes) return std::nullopt;
        monitor.modes.push_back(*mode);
        modes.remove_prefix(std::min(comma + 1, modes.size()));
    }
    return monitor;
}

// Writes "apply <connector> <WxH@Hz>", which ParseApplyLine reads back; any extra word fails the
// parse.
std::string ApplyLine(const ApplyRequest& request) {
    return "apply " + std::to_string(request.connector) + " " + ModeText(request.mode);
}

std::optional<ApplyRequest> ParseApplyLine(std::string_view line) {
    ApplyRequest request;
    if (NextWord(line) != "apply" || !ParseNumber(NextWord(line), request.connector)) {
        return std::nullopt;
    }
    const std::optional<ListedMode> mode = ParseMode(NextWord(line));
    if (!mode || !NextWord(line).empty()) return std::nullopt;
    request.mode = *mode;
    return request;
}

} // namespace quillspring
