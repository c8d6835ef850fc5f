// The keyboard side of a macro session on Windows: one SendInput call per batch.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "host/keys/key_combos.h"

namespace quillspring {

// All events in one SendInput call, as virtual keys (scan code 0), with the key-up and
// extended-key flags. Fails with the system's error when it accepted fewer than all of them
// (another desktop, a higher-integrity window in front).
KeySendResult SendKeyEvents(std::span<const KeyEvent> events);

// A macro session on SendInput and the system tick, reading `macro` through `enabled`.
std::unique_ptr<MacroSession> MakeSystemMacroSession(const char* label,
                                                     std::function<bool()> enabled);

} // namespace quillspring
