// What the display-control code works with on every call: the display system, the process-wide
// topology state, the diagnostic switches, the time and a wait that ends early when the caller is
// asked to stop. A mode guard builds one for its worker; the sniffer and the input code build
// one without a wait for their plain lookups.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "host/display/display_system.h"

namespace quillspring {

// The three diagnostic environment switches, read once per process (mode_switches.h).
struct DisplaySwitches {
    bool allow_clone_modeset = false; // QUILLSPRING_ALLOW_CLONE_MODESET
    bool clone_panel_native = true;   // QUILLSPRING_CLONE_PANEL_NATIVE
    bool mode_diag = true;            // QUILLSPRING_MODE_DIAG
};

// The panel-native rule's memory of its attempts (see display_topology.h).
struct PanelRuleState {
    bool logged = false;
    uint32_t failures = 0;
    uint64_t last_attempt_tick = 0;
    uint64_t last_check_tick = 0;
};

// State every mode guard of the process shares. One per process, made before the first guard.
struct DisplayTopologyState {
    // Slot 0..7 of the container-id family, and 8 for every other or absent target: set while a
    // duplicated topology has been reported for that slot. Written by every session's worker.
    std::array<std::atomic<bool>, 9> clone_reported{};
    std::mutex panel_mutex; // guards panel and is held during the panel's mode change
    PanelRuleState panel;
    std::atomic<bool> container_fallback_logged{false};
};

struct DisplayContext {
    const DisplaySystem& system;
    DisplayTopologyState& state;
    DisplaySwitches switches;
    std::function<uint64_t()> now; // milliseconds
    // Waits the milliseconds; false when the caller has been asked to stop meanwhile. Empty:
    // nothing waits (a lookup that would wait gives up at once).
    std::function<bool(uint32_t ms)> wait;

    [[nodiscard]] bool Wait(uint32_t ms) const { return wait && wait(ms); }
    uint64_t Now() const { return now ? now() : 0; }
};

} // namespace quillspring
