// The display system of this PC: EnumDisplayDevicesW, EnumDisplaySettingsW,
// ChangeDisplaySettingsExW, the display-configuration calls, EnumDisplayMonitors and the display
// switcher, converted to the seam's plain records at this border. Under Wine there is one display
// (\\.\DISPLAY1, its current mode only), no container ids, no preferred modes and no
// virtual-mode-aware query; SetDisplayConfig succeeds and changes nothing.
#pragma once

#include <windows.h>

#include "host/display/display_system.h"

namespace quillspring {

DisplaySystem WindowsDisplaySystem();

// The DEVMODEW each kind of change sets: a full mode (size, depth, rate, orientation 0), the rate
// alone on the current mode, or the position alone on a zeroed record.
DEVMODEW BuildModeChange(ModeChangeKind kind, const DisplayMode& mode, const DEVMODEW* current);

} // namespace quillspring
