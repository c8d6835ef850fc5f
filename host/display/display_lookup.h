// Finding the product's virtual displays among the system's displays: by the monitor container id
// the display driver announces in DisplayId, or, without one, the first display whose strings
// mark it as ours. Shared by the mode guard, the topology code and the input code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/guid.h"
#include "host/display/display_context.h"
#include "host/display/display_system.h"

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

// Windows build only (display_lookup_win.cpp). A monitor interface's container id through the
// configuration manager's interface-property call, which is looked up at run time (Wine does not
// export it). Nothing when the call is absent or fails, or the value is not a GUID.
std::optional<ContainerIdProperty> ReadInterfaceContainerId(const std::string& interfacePath);
// False when the system has no interface-property call at all.
bool InterfaceContainerIdsReadable();

} // namespace quillspring
