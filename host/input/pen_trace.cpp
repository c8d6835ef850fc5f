/*
 * Decides whether one HID pen report earns a trace line and formats it. The caller's state caches
 * the enabled switch, read once, together with a report count and the last logged switches.
 */
#include "host/input/pen_trace.h"

#include <cstdio>

namespace quillspring {

bool PenTraceValueEnabled(const std::string& value) {
    // Only the first character counts: "1yes" is on, "" and "0" are off.
    return !value.empty() && value[0] == '1';
}

std::optional<std::string> TracePenReport(PenTraceState& state, const InputSample& sample,
                                          const HidPenReport& report,
                                          const std::function<bool()>& read_enabled) {
    // -1 means unread; after one call to read_enabled the cached 0 or 1 decides.
    if (state.enabled < 0) state.enabled = read_enabled() ? 1 : 0;
    if (state.enabled == 0) return std::nullopt;
    state.count += 1;
    // Logs when the switches differ from the last logged value or the count is a multiple of 25;
    // the first report logs unless its switches are 255, the starting value.
    if (report.switches == state.lastSwitches && state.count % 25 != 0) return std::nullopt;
    state.lastSwitches = report.switches;
    // With no pointers the wire fields print as n=0 tool=-1 flags=0000 p=0.
    const PointerRecord* first = sample.pointers.empty() ? nullptr : &sample.pointers.front();
    char line[160];
    std::snprintf(line, sizeof line,
                  "[pentrace] #%llu sw=%02X x=%u y=%u p=%u | wire n=%zu tool=%d flags=%04X p=%u",
                  static_cast<unsigned long long>(state.count), report.switches, report.x, report.y,
                  report.pressure, sample.pointers.size(), first ? first->tool : -1,
                  first ? first->flags : 0u, first ? first->pressure : 0u);
    return std::string(line);
}

} // namespace quillspring
