// The Windows side of the stylus seams: synthetic pointer devices, display lookups, the container
// id of a monitor, the window and process under the pen, and the mouse. Each returns a record of
// calls that talk to the system; tests of the portable logic hand in their own.
#pragma once

#include <windows.h>

#include "host/display/display_lookup.h"
#include "host/input/pen_route.h"
#include "host/input/stylus_session.h"
#include "host/input/synthetic_pointer_injector.h"
#include "host/input/wintab_mouse.h"
#include "platform/runtime_api/synthetic_pointer_win.h"

namespace quillspring {

// Creation fails with ERROR_CALL_NOT_IMPLEMENTED where the system has no synthetic pointers.
SyntheticPointerDevices SystemSyntheticPointerDevices(const SyntheticPointerApi& api);
// One pointer frame as the system takes it: the pen as pointer 0, a finger by its own id.
POINTER_TYPE_INFO PointerTypeInfoFor(const PointerFrame& frame, PointerDeviceKind kind);

WindowProbe SystemWindowProbe();
// One SendInput call per list.
MouseSender SystemMouseSender();

// Every seam from the system; settings and owner come from the caller.
StylusEnvironment SystemStylusEnvironment(std::function<StylusSettings()> settings,
                                          InputOwnerSlot& owner);

} // namespace quillspring
