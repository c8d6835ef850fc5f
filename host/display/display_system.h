// The display system as the mode guard and the topology code see it: plain records and one record
// of function objects over the system's display calls (adapters and their monitors, modes, mode
// changes, the display configuration, the desktop's monitors). Names and strings are UTF-8. The
// Windows calls live in display_system_win.cpp; tests hand in an in-memory desktop
// (testing/fake_desktop.h) and the driver runner an adapter over its simulated monitors.
//
// Every member may be called from any thread; none of them waits for the display to change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"

namespace quillspring {

// An adapter's or monitor's state flags as the system reports them.
inline constexpr uint32_t kAdapterAttachedToDesktop = 0x1;
inline constexpr uint32_t kMonitorActive = 0x1;
// The property type of a GUID-valued device property.
inline constexpr uint32_t kPropertyTypeGuid = 13;

// One mode of a display, or its current mode (then with its desktop position).
struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    uint32_t refreshHz = 0;
    uint32_t orientation = 0; // 0 default, 1 90 degrees, 2 180 degrees, 3 270 degrees
    int32_t x = 0;
    int32_t y = 0;

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct MonitorDevice {
    std::string device_id;      // "MONITOR\..." (no interface name asked for)
    std::string device_string;  // "Generic PnP Monitor"
    std::string interface_path; // "\\?\DISPLAY#..." (asked with the interface name); may be empty
    uint32_t state_flags = 0;
};

struct DisplayAdapter {
    std::string device_name;   // "\\.\DISPLAY1"
    std::string device_string; // the adapter's description
    uint32_t state_flags = 0;
    std::vector<MonitorDevice> monitors; // in index order
};

struct ContainerIdProperty {
    Guid id;
    uint32_t property_type = 0;
};

enum class ModeChangeKind : uint8_t {
    Full,        // size, depth, refresh and orientation of the given mode
    RefreshOnly, // the refresh rate alone, on the current mode
    Position,    // the desktop position alone
};

// The active display configuration: paths and the mode records they index. Indexes are passed on
// raw: with virtual-mode awareness a source index holds the mode index in its upper 16 bits and a
// clone group in its lower 16.
struct DisplayConfigPath {
    uint64_t source_adapter = 0;
    uint32_t source_id = 0;
    uint32_t source_mode_index = 0;
    uint64_t target_adapter = 0;
    uint32_t target_id = 0;
    uint32_t target_mode_index = 0;
};

enum class DisplayConfigModeKind : uint8_t { Source = 1, Target = 2, DesktopImage = 3 };

struct DisplayConfigMode {
    DisplayConfigModeKind kind = DisplayConfigModeKind::Source;
    uint32_t id = 0;
    uint64_t adapter = 0;
    int32_t x = 0; // a source's position and size; a target's active size
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct DisplayConfig {
    long error = 0; // a Win32 error code; 0 when the query succeeded
    std::vector<DisplayConfigPath> paths;
    std::vector<DisplayConfigMode> modes;
};

struct TargetPreferredMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t vsync_numerator = 0;
    uint32_t vsync_denominator = 0;
};

struct MonitorRect {
    std::string device; // the monitor's display device name, "\\.\DISPLAY1"
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

struct DisplaySystem {
    // The display adapters in index order, each with its monitors.
    std::function<std::vector<DisplayAdapter>()> adapters;
    // False when this system has no way to read a monitor's container id at all.
    std::function<bool()> container_ids_readable;
    std::function<std::optional<ContainerIdProperty>(const std::string& interface_path)>
        container_id;
    std::function<std::optional<DisplayMode>(const std::string& device)> current_mode;
    // The modes the display lists, in the system's order.
    std::function<std::vector<DisplayMode>(const std::string& device)> modes;
    // 0 on success, else the system's negative result (-2 a mode it does not support).
    std::function<long(const std::string& device, ModeChangeKind kind, const DisplayMode& mode)>
        change_mode;
    std::function<DisplayConfig(bool virtual_mode_aware)> query_config;
    std::function<std::optional<std::string>(uint64_t adapter, uint32_t source_id)> source_name;
    std::function<std::optional<std::string>(uint64_t adapter, uint32_t target_id)>
        target_monitor_path;
    std::function<std::optional<TargetPreferredMode>(uint64_t adapter, uint32_t target_id)>
        target_preferred_mode;
    // Applies the extended topology; the system's result (0 success).
    std::function<long()> set_topology_extend;
    // Starts the system's display switcher with "/extend"; 0 or the error that stopped it.
    std::function<unsigned long()> spawn_display_switch_extend;
    std::function<std::vector<MonitorRect>()> monitor_rects;
};

} // namespace quillspring
