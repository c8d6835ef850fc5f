// Finding the product's virtual displays among the system's displays: by the monitor container id
// the display driver announces in DisplayId, or, without one, the first display whose strings
// mark it as ours. Shared by the mode guard, the topology code and the input code; the input code
// also asks for a display by device name, the virtual screen and the active display paths through
// the DisplayLookups record (Windows: SystemDisplayLookups; tests hand in their own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "host/display/display_context.h"
#include "host/display/display_system.h"
#include "host/stream/stream_sniffer.h"

namespace quillspring {

struct DisplaySize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// A member of the display slots' container-id family (slot below eight).
bool IsVirtualContainerId(const Guid& id);
// The slot of a virtual container id, else 8 (every other or absent target).
uint32_t CloneSlotOf(const std::optional<Guid>& target);

// Case-insensitive (ASCII) substring test.
bool ContainsNoCase(std::string_view text, std::string_view needle);
// Text from the system (device names, adapter strings) made safe for one log line: control
// bytes become spaces, cut to 127 bytes on a character boundary.
std::string LogText(std::string_view text);
// "{72D0952D-1DFD-4C10-BFE9-202CA68B5401}"
std::string GuidText(const Guid& id);

// The adapter's first monitor's container id, when it can be read and is a GUID.
std::optional<Guid> GetMonitorContainerId(const DisplaySystem& system,
                                          const DisplayAdapter& adapter);
// The first attached adapter whose strings, or whose first monitor's, say "quillspring" (or whose
// monitor id carries the driver's EDID id VQK0001).
std::optional<std::string> FindFirstVirtualDisplay(const DisplaySystem& system);
// The first attached adapter whose monitor has this container id.
std::optional<std::string> FindDisplayByContainerId(const DisplaySystem& system, const Guid& id);
// By container id with a target, else the first virtual display; no waiting, no fall-back.
std::optional<std::string> FindSessionDisplay(const DisplaySystem& system,
                                              const std::optional<Guid>& target);

// Looks every 300 ms until limitMs have passed. A target whose display does not appear falls back
// to the first virtual display only when this system cannot read container ids at all (logged once
// per process): where they can be read, another session's display is never taken. Nothing when
// the wait was stopped.
std::optional<std::string> WaitForVirtualDisplay(const DisplayContext& context,
                                                 const std::optional<Guid>& target,
                                                 uint32_t limitMs);

// The session display's current size, without waiting and without a fall-back.
std::optional<DisplaySize> GetCurrentDisplaySize(const DisplaySystem& system,
                                                 const std::optional<Guid>& target);

// ---- The input code's view: display paths and rectangles.

// One active display path: its monitor's container id (none when it could not be read), its
// source (adapter, id, GDI device name, desktop mode when it has one), the target's active signal
// size and the path's scaling value.
struct DisplayPathRecord {
    std::optional<Guid> target_container;
    uint32_t adapter_low = 0;
    int32_t adapter_high = 0;
    uint32_t source_id = 0;
    std::string source_name; // UTF-8, "\\.\DISPLAY2"
    std::optional<DisplayRect> source;
    uint32_t frame_width = 0;
    uint32_t frame_height = 0;
    uint32_t scaling = 0;
};

struct DisplayLookups {
    // A display by its device name ("\\.\DISPLAY1"), UTF-8: its current position and size.
    std::function<std::optional<DisplayRect>(std::string_view device_name)> display_by_name;
    // The bounding rectangle of every monitor.
    std::function<DisplayRect()> virtual_screen;
    // The active display paths, in the system's order; empty when the query fails.
    std::function<std::vector<DisplayPathRecord>()> active_paths;
};

// A monitor's container id by its device interface path; none when it cannot be read.
using ContainerIdReader = std::function<std::optional<Guid>(const std::wstring& interface_path)>;

// The first path whose monitor has this container id, or, with no id, the first of the virtual
// display family.
std::optional<DisplayPathRecord> FindDisplayPath(const std::vector<DisplayPathRecord>& paths,
                                                 const std::optional<Guid>& target);
// The rectangle of the display with this container id.
std::optional<DisplayRect> OwnDisplayRect(const DisplayLookups& lookups, const Guid& container);
std::optional<DisplayRect> FirstVirtualDisplayRect(const DisplayLookups& lookups);
// The desktop source being mirrored when the session's display (or, with no id, the first virtual
// display) shares its source with another active path.
std::optional<DisplayRect> DuplicateSourceRect(const DisplayLookups& lookups,
                                               const std::optional<Guid>& target);

// Windows build only (display_lookup_win.cpp). A monitor interface's container id through the
// configuration manager's interface-property call, which is looked up at run time (Wine does not
// export it). Nothing when the call is absent or fails, or the value is not a GUID.
std::optional<ContainerIdProperty> ReadInterfaceContainerId(const std::string& interfacePath);
// False when the system has no interface-property call at all.
bool InterfaceContainerIdsReadable();

// A monitor interface's container id through ReadInterfaceContainerId, when it is a GUID.
ContainerIdReader SystemContainerIdReader();
DisplayLookups SystemDisplayLookups(ContainerIdReader container_id);

} // namespace quillspring
