// The host's actions on its surroundings: the Wintab slot the device-host service keeps (its
// status in the registry, its two named events) and start at sign-in (the Run value). Tray
// thread; the settings window calls them too.
#pragma once

#include <optional>
#include <string>

#include "host/tray/tray_menu.h"

namespace quillspring {

// The service's status of the Wintab slot; nothing while it wrote none.
std::optional<WintabSlotStatus> ReadWintabSlotStatus();
// Sets the service's WintabOn or WintabOff event; false (logged) when the service is not running.
bool RequestWintabSlot(bool on);

bool IsStartAtSignInSet();
// Writes or deletes the Run value; deleting a missing value succeeds.
bool SetStartAtSignIn(bool on);

} // namespace quillspring
