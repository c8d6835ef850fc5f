// The simulator's key combinations: "--key-combo MODS:ACTION:KEY[,KEY...]" as the companion app's
// shortcut buttons send them, numbers in decimal or 0x hex, for example 0x3:0:0x43 (Ctrl+Shift+C
// pressed and released) or 0x2:1:0x7c (Shift+F13 pressed only).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/input_messages.h"

namespace quillspring::device_sim {

std::optional<KeyCombo> ParseKeyComboOption(std::string_view text);
// The framed KeyCombo message.
std::vector<uint8_t> MakeKeyComboMessage(const KeyCombo& combo);

} // namespace quillspring::device_sim
