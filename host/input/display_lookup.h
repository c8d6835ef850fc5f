// What the host asks Windows about its displays: a display by device name, the virtual screen,
// the session display's rectangle by its monitor container id, the first virtual display, a
// mirrored source, and the active display paths. Plain records only; display_lookup_win.cpp reads
// them from the system, and tests hand in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guid.h"
#include "host/stream/stream_sniffer.h"

namespace quillspring {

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

} // namespace quillspring
