// The optional trace of HID pen reports (QUILLSPRING_PEN_TRACE=1...): a line whenever the switches
// change, and every 25th report in between. The state lives in the stylus session, which calls
// this under its input mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/hid_pen_report.h"
#include "common/input_messages.h"

namespace quillspring {

struct PenTraceState {
    int8_t enabled = -1; // -1 until the environment was read
    uint64_t count = 0;
    uint8_t lastSwitches = 255;
};

// The line to log for this report, or nothing. read_enabled is asked once per state: true when
// QUILLSPRING_PEN_TRACE starts with '1'.
std::optional<std::string> TracePenReport(PenTraceState& state, const InputSample& sample,
                                          const HidPenReport& report,
                                          const std::function<bool()>& read_enabled);

// The trace switch's value as the environment holds it: on when it starts with '1'.
bool PenTraceValueEnabled(const std::string& value);

} // namespace quillspring
