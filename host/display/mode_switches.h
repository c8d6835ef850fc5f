// The display-control diagnostic switches in the environment. Each is judged as the system would
// see it through an 8-byte buffer: a value of 8 or more characters does not fit and counts as
// too long.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/display/display_context.h"

namespace quillspring {

// QUILLSPRING_ALLOW_CLONE_MODESET: on when set, not empty, at most 7 characters and not starting
// with '0'.
bool ParseAllowCloneModeset(std::optional<std::string_view> value);
// QUILLSPRING_CLONE_PANEL_NATIVE and QUILLSPRING_MODE_DIAG: off when the value starts with '0' or
// has 8 or more characters; on otherwise, also when unset or empty.
bool ParseDefaultOnSwitch(std::optional<std::string_view> value);

// Reads the three switches through `lookup` (nothing: the variable is not set). main reads them
// once for the process.
DisplaySwitches
ReadDisplaySwitches(const std::function<std::optional<std::string>(const char* name)>& lookup);

} // namespace quillspring
