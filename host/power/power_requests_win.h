// The power request API of Windows behind IPowerRequests. Wine 8 fails PowerCreateRequest with
// error 120 (not implemented); the state machine then logs its one failure line and goes on.
#pragma once

#include <memory>

#include "host/power/keep_awake.h"

namespace quillspring {

std::unique_ptr<IPowerRequests> MakeSystemPowerRequests();

} // namespace quillspring
