// The service's parts put together: the hooks of the run body, the clean-up of uninstall and the
// Wintab switches, each from its own component.
#pragma once

#include "service/service_main_win.h"

namespace quillspring::keeper {

KeeperProgram MakeKeeperProgram();

} // namespace quillspring::keeper
