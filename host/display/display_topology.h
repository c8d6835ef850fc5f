// The desktop topology around a session's virtual display: whether it is mirrored (and then the
// clone guard refuses mode changes and keeps the group at the physical panel's native mode),
// extending the desktop onto it, moving it to a non-negative position, its rectangle, and the
// diagnostic dumps. No thread of its own: it runs on the mode guards' workers, the sniffer's
// thread (the own display's rectangle) and the input code's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/guid.h"
#include "host/display/display_context.h"
#include "host/display/display_system.h"

namespace quillspring {

struct DuplicateTopology {
    bool duplicated = false;
    int32_t count = 0; // other active paths that mirror the session display's source
    int32_t x = 0;     // the desktop rectangle of the session display's source
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    const char* reason = ""; // "shared-source", "clone-group" or "same-source-rect"
};

struct DesktopRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Nothing when the query fails or no path is the session's.
std::optional<DuplicateTopology> DetectDuplicateTopology(const DisplaySystem& system,
                                                         const std::optional<Guid>& target,
                                                         bool virtualModeAware);
// Virtual-mode aware first; the plain query when that does not find the session's path.
std::optional<DuplicateTopology> QuerySharedSourceRect(const DisplaySystem& system,
                                                       const std::optional<Guid>& target);
// The shared source's rectangle when the session display is mirrored.
std::optional<DesktopRect> GetDuplicateSourceRect(const DisplaySystem& system,
                                                  const std::optional<Guid>& target);

// True when a mode change must be refused because the session display is mirrored. `what` names
// the refused change in the log.
bool CloneGuard(const DisplayContext& context, const std::optional<Guid>& target, const char* what);
// Keeps a mirrored group at the physical panel's native mode (three tries, 5 s apart).
void ApplyPanelNativeRule(const DisplayContext& context, const DuplicateTopology& topology);
// Under the panel-rule lock: forgets the rule's attempts once its last check is 5 s old.
void ResetPanelRuleWhenStale(const DisplayContext& context);

bool HasPhysicalMonitor(const DisplaySystem& system, const DisplayAdapter& adapter);
std::optional<std::string> FindPhysicalDisplayOnSource(const DisplaySystem& system,
                                                       const DuplicateTopology& topology);
std::optional<DisplayMode> FindPanelPreferredMode(const DisplaySystem& system,
                                                  const std::string& adapter);

bool IsDisplayLive(const DisplaySystem& system, const std::string& device);
bool IsDisplayActiveWithMode(const DisplaySystem& system, const std::optional<Guid>& target);

// Extends the desktop so the session display gets a real mode; true when it has one.
bool ExtendTopology(const DisplayContext& context, const std::optional<Guid>& target);
// Moves the session display to a non-negative desktop position; true when it was moved.
bool RepositionDisplay(const DisplayContext& context, const std::optional<Guid>& target);

std::optional<DesktopRect> GetOwnDisplayRect(const DisplaySystem& system, const Guid& id);
std::optional<DesktopRect> GetFirstVirtualDisplayRect(const DisplaySystem& system);

void LogDisplayLiveness(const DisplaySystem& system, const std::optional<Guid>& target,
                        const char* tag);
void DumpAttachedDisplays(const DisplaySystem& system, const char* tag);
void DumpDisplayModes(const DisplaySystem& system, const std::string& device, const char* tag);

// The display switcher's command line: its full path in the system folder, quoted, then
// " /extend". Nothing without a system folder: the bare name would be searched for in the
// program's own folder and the current one first.
std::optional<std::string> DisplaySwitchCommandLine(std::string_view systemFolder);

} // namespace quillspring
