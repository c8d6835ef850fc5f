/*
 * Turns the raw values of the three display switches into booleans. An unset value means off for
 * the clone modeset switch and on for the other two.
 */
#include "host/display/mode_switches.h"

namespace quillspring {
namespace {

constexpr size_t kMaxSwitchChars = 7;

} // namespace

bool ParseAllowCloneModeset(std::optional<std::string_view> value) {
    // "1" and "yes" turn it on; unset, "", "0", "01" and the 8-character "12345678" leave it off.
    return value && !value->empty() && value->size() <= kMaxSwitchChars && value->front() != '0';
}

bool ParseDefaultOnSwitch(std::optional<std::string_view> value) {
    if (!value) return true;
    // An empty value counts as on; "0", "0ff" and any value of 8 or more characters count as off.
    return !(value->size() > kMaxSwitchChars || (!value->empty() && value->front() == '0'));
}

DisplaySwitches
ReadDisplaySwitches(const std::function<std::optional<std::string>(const char* name)>& lookup) {
    auto read = [&lookup](const char* name) -> std::optional<std::string> {
        // An empty lookup reads every switch as unset: clone modeset off, the other two on.
        return lookup ? lookup(name) : std::nullopt;
    };
    const std::optional<std::string> allow = read("QUILLSPRING_ALLOW_CLONE_MODESET");
    const std::optional<std::string> panel = read("QUILLSPRING_CLONE_PANEL_NATIVE");
    const std::optional<std::string> diag = read("QUILLSPRING_MODE_DIAG");
    DisplaySwitches switches;
    switches.allow_clone_modeset = ParseAllowCloneModeset(allow);
    switches.clone_panel_native = ParseDefaultOnSwitch(panel);
    switches.mode_diag = ParseDefaultOnSwitch(diag);
    return switches;
}

} // namespace quillspring
