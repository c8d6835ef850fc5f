// The display-system seam over a plain list of monitors and one "apply this mode" call: how the
// display driver runner's simulated monitors are seen, in-process by the Wine tests and, through
// the runner's control port, by the host in the main job (under Wine the system's own display
// calls see only Wine's one display). Each listed monitor is an attached adapter
// "\\.\DISPLAY<connector + 2>" with its container id, its current mode at a place right of the one
// before it, and the modes its description listed. A full or refresh change to a listed mode is
// Windows applying it; any other mode is refused with -2 and an unknown display with -5.
// Extending succeeds and changes nothing.
//
// Also the runner's control lines, one request or answer a line:
//   "monitors"                          -> "monitor <connector> <container id, 32 hex digits>
//                                           <current WxH@Hz> <mode>,<mode>,..." per live monitor,
//                                           then "end"
//   "apply <connector> <W>x<H>@<Hz>"    -> "ok" or "refused"
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "host/display/display_system.h"

namespace quillspring {

struct ListedMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshHz = 0;

    friend bool operator==(const ListedMode&, const ListedMode&) = default;
};

struct ListedMonitor {
    uint32_t connector = 0;
    Guid container_id;
    ListedMode current;
    std::vector<ListedMode> modes; // in the description's order

    friend bool operator==(const ListedMonitor&, const ListedMonitor&) = default;
};

// The live monitors (arrived, with a committed mode).
using ListMonitors = std::function<std::vector<ListedMonitor>()>;
// Windows applies the mode to the monitor on the connector; false when it could not.
using ApplyMonitorMode = std::function<bool(uint32_t connector, const ListedMode& mode)>;

DisplaySystem ListedMonitorsDisplaySystem(ListMonitors list, ApplyMonitorMode apply);

inline constexpr char kMonitorsRequest[] = "monitors";
inline constexpr char kMonitorsEnd[] = "end";
inline constexpr char kApplied[] = "ok";
inline constexpr char kRefused[] = "refused";

std::string MonitorLine(const ListedMonitor& monitor);
std::optional<ListedMonitor> ParseMonitorLine(std::string_view line);

struct ApplyRequest {
    uint32_t connector = 0;
    ListedMode mode;

    friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

std::string ApplyLine(const ApplyRequest& request);
std::optional<ApplyRequest> ParseApplyLine(std::string_view line);

} // namespace quillspring
