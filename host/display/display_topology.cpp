/*
 * Inspects and adjusts the display topology around the session's own display, reaching the system
 * only through the DisplaySystem table. DetectDuplicateTopology finds the path whose monitor has
 * the session's container id and counts other paths sharing its source. CloneGuard uses that to
 * refuse client-driven changes on a cloned display, and through ApplyPanelNativeRule and
 * TryPanelNative returns the physical panel to its preferred mode. Panel-rule state, its mutex and
 * the per-slot clone flags live in the context's DisplayTopologyState across calls.
 */
#include "host/display/display_topology.h"

#include <algorithm>
#include <vector>

#include "host/base/log.h"
#include "host/display/display_lookup.h"
#include "host/display/mode_fit.h"

namespace quillspring {
namespace {

// On a virtual-mode-aware query the source mode index is packed: upper 16 bits the mode index,
// lower 16 bits the clone group. E.g. 0x00020001 gives mode 2 in group 1. A plain query has no
// group, marked kNoCloneGroup, and an index at or above kInvalidPackedSource has no mode.
constexpr uint32_t kNoCloneGroup = 0xFFFF;
constexpr uint32_t kInvalidPackedSource = 0xFFFF0000;
// The panel rule keeps this gap between attempts and forgets its state after this long without a
// check; it stops after kPanelRuleMaxFailures failed commits.
constexpr uint64_t kPanelRuleGapMs = 5000;
constexpr uint32_t kPanelRuleMaxFailures = 3;
// ExtendTopology waits up to 2500 ms to attach and 1000 ms to go live, in 100 ms steps, then polls
// every 300 ms for 5000 ms.
constexpr uint32_t kExtendAttachMs = 2500;
constexpr uint32_t kExtendLiveMs = 1000;
constexpr uint32_t kExtendStepMs = 100;
constexpr uint32_t kExtendSettleMs = 5000;
constexpr uint32_t kExtendPollMs = 300;
constexpr uint32_t kDisplayWaitMs = 2400;

struct SourceRect {
    int32_t x, y, w, h;
    friend bool operator==(const SourceRect&, const SourceRect&) = default;
};

// The path's source mode, bounds-checked: an index past the returned modes, or one that is not a
// source mode, gives no rectangle.
std::optional<SourceRect> SourceRectOf(const DisplayConfig& config, const DisplayConfigPath& path,
                                       bool virtualModeAware) {
    uint32_t index = path.source_mode_index;
    if (virtualModeAware) {
        if (index >= kInvalidPackedSource) return std::nullopt;
        index >>= 16;
    }
    if (index >= config.modes.size()) return std::nullopt;
    const DisplayConfigMode& mode = config.modes[index];
    if (mode.kind != DisplayConfigModeKind::Source) return std::nullopt;
    return SourceRect{mode.x, mode.y, static_cast<int32_t>(mode.width),
                      static_cast<int32_t>(mode.height)};
}

// A plain query gives every path kNoCloneGroup, so group matching never applies.
uint32_t CloneGroupOf(const DisplayConfigPath& path, bool virtualModeAware) {
    return virtualModeAware ? (path.source_mode_index & 0xFFFF) : kNoCloneGroup;
}

// The session's path is one whose target monitor has a GUID container id equal to target, or any
// virtual-family id when target is empty; an empty path or a missing container_id never matches.
bool IsSessionPath(const DisplaySystem& system, const DisplayConfigPath& path,
                   const std::optional<Guid>& target) {
    const std::optional<std::string> monitor =
        system.target_monitor_path(path.target_adapter, path.target_id);
    if (!monitor || monitor->empty() || !system.container_id) return false;
    const std::optional<ContainerIdProperty> id = system.container_id(*monitor);
    if (!id || id->property_type != kPropertyTypeGuid) return false;
    return target ? id->id == *target : IsVirtualContainerId(id->id);
}

bool Attached(const DisplayAdapter& adapter) {
    return (adapter.state_flags & kAdapterAttachedToDesktop) != 0;
}

// The returned vector lives for the whole loop, so moving the match out of it is allowed.
std::optional<DisplayAdapter> FindAdapter(const DisplaySystem& system, const std::string& name) {
    for (DisplayAdapter& adapter : system.adapters()) {
        if (adapter.device_name == name) return std::move(adapter);
    }
    return std::nullopt;
}

// Narrows for the %u fields of the log lines.
unsigned U(uint32_t v) {
    return v;
}

// Sets the panel to its preferred mode once; the caller holds the panel-rule lock.
void TryPanelNative(const DisplayContext& context, const std::string& panel,
                    const DisplayMode& current, const DisplayMode& preferred) {
    PanelRuleState& state = context.state.panel;
    const uint64_t now = context.Now();
    // Stops after three failed commits until a success or reset clears failures, and keeps 5000 ms
    // between attempts; a zero last_attempt_tick means none yet. E.g. a failure at 1000 ms blocks
    // a call at 4000 ms and allows one at 6000 ms.
    if (state.failures >= kPanelRuleMaxFailures) return;
    if (state.last_attempt_tick != 0 && now - state.last_attempt_tick < kPanelRuleGapMs) return;
    state.last_attempt_tick = now;
    const std::string name = LogText(panel);
    HostLog("[mode][clone] ratio rule: panel %s is at %ux%u but its native is %ux%u — clone entry "
            "dragged it. Restoring panel-native to the whole group; the client gets that desktop "
            "letterboxed into its own panel.\n",
            name.c_str(), U(current.width), U(current.height), U(preferred.width),
            U(preferred.height));
    DisplayMode mode = preferred;
    mode.orientation = 0;
    const long rc = context.system.change_mode(panel, ModeChangeKind::Full, mode);
    if (rc != 0) {
        ++state.failures;
        HostLog("[mode][clone] ratio rule: panel-native commit failed (%ld), attempt %d/3\n", rc,
                static_cast<int>(state.failures));
        return;
    }
    HostLog("[mode][clone] ratio rule: group restored to panel-native %ux%u@%u\n",
            U(preferred.width), U(preferred.height), U(preferred.refreshHz));
    // Success clears failures and sets logged so the rule's one-time messages stay quiet.
    state.failures = 0;
    state.logged = true;
}

} // namespace

// The first path whose target is the session's gives the answer; a query error or no such path
// gives none. Each other path counts when it shares the exact source, the clone group on an aware
// query, or an equal source rectangle; the first test that holds names its reason, and the last
// counted path's reason is kept. The session rectangle is copied only when readable.
std::optional<DuplicateTopology> DetectDuplicateTopology(const DisplaySystem& system,
                                                         const std::optional<Guid>& target,
                                                         bool virtualModeAware) {
    const DisplayConfig config = system.query_config(virtualModeAware);
    if (config.error != 0 || config.paths.empty()) return std::nullopt;
    const auto session =
        std::find_if(config.paths.begin(), config.paths.end(), [&](const DisplayConfigPath& path) {
            return IsSessionPath(system, path, target);
        });
    if (session == config.paths.end()) return std::nullopt;

    DuplicateTopology topology;
    const std::optional<SourceRect> own = SourceRectOf(config, *session, virtualModeAware);
    if (own) {
        topology.x = own->x;
        topology.y = own->y;
        topology.w = own->w;
        topology.h = own->h;
    }
    const uint32_t group = CloneGroupOf(*session, virtualModeAware);
    for (auto path = config.paths.begin(); path != config.paths.end(); ++path) {
        if (path == session) continue;
        const char* reason = nullptr;
        if (path->source_adapter == session->source_adapter &&
            path->source_id == session->source_id) {
            reason = "shared-source";
        } else if (virtualModeAware && group != kNoCloneGroup &&
                   CloneGroupOf(*path, true) == group) {
            reason = "clone-group";
        } else if (own && SourceRectOf(config, *path, virtualModeAware) == own) {
            reason = "same-source-rect";
        }
        if (!reason) continue;
        ++topology.count;
        topology.reason = reason;
    }
    topology.duplicated = topology.count > 0;
    return topology;
}

// Falls back to the plain query whenever the aware one gives no answer, e.g. when it fails.
std::optional<DuplicateTopology> QuerySharedSourceRect(const DisplaySystem& system,
                                                       const std::optional<Guid>& target) {
    if (std::optional<DuplicateTopology> aware = DetectDuplicateTopology(system, target, true)) {
        return aware;
    }
    return DetectDuplicateTopology(system, target, false);
}

std::optional<DesktopRect> GetDuplicateSourceRect(const DisplaySystem& system,
                                                  const std::optional<Guid>& target) {
    const std::optional<DuplicateTopology> topology = QuerySharedSourceRect(system, target);
    if (!topology || !topology->duplicated || topology->w <= 0 || topology->h <= 0) {
        return std::nullopt;
    }
    return DesktopRect{topology->x, topology->y, topology->w, topology->h};
}

// Clears all panel-rule state once 5000 ms pass since ApplyPanelNativeRule last ran, so failures
// and one-time logs start over after the duplicate has been gone a while.
void ResetPanelRuleWhenStale(const DisplayContext& context) {
    std::lock_guard<std::mutex> lock(context.state.panel_mutex);
    PanelRuleState& state = context.state.panel;
    if (context.Now() - state.last_check_tick >= kPanelRuleGapMs) state = {};
}

// True means refuse: the display is duplicated and clone mode sets are not allowed, and the
// panel-native rule runs as well. The slot's flag makes each message appear once per change of
// state, set on the first duplicate report and cleared, with a log line, when it ends.
bool CloneGuard(const DisplayContext& context, const std::optional<Guid>& target,
                const char* what) {
    // One flag per slot so targets report independently; exchange reads and sets it in one atomic
    // step.
    std::atomic<bool>& reported = context.state.clone_reported[CloneSlotOf(target)];
    const std::optional<DuplicateTopology> topology = QuerySharedSourceRect(context.system, target);
    const bool duplicated = topology && topology->duplicated;
    if (duplicated && !context.switches.allow_clone_modeset) {
        if (!reported.exchange(true)) {
            HostLog("[mode][clone] DUPLICATE topology (%s): this display's source also drives %d "
                    "other target(s), shared source (%d,%d) %dx%d. Refusing %s — a commit here "
                    "re-modes the physical panel too (s371). The group follows the PANEL's ratio "
                    "instead (s372); switch Windows to Extend for client-driven modes, or set "
                    "QUILLSPRING_ALLOW_CLONE_MODESET=1 to override.\n",
                    topology->reason, topology->count, topology->x, topology->y, topology->w,
                    topology->h, what);
        }
        ApplyPanelNativeRule(context, *topology);
        return true;
    }
    if (duplicated) {
        if (!reported.exchange(true)) {
            HostLog("[mode][clone] DUPLICATE topology detected, but "
                    "QUILLSPRING_ALLOW_CLONE_MODESET=1 — proceeding anyway\n");
        }
        return false;
    }
    if (reported.exchange(false)) {
        HostLog("[mode][clone] topology no longer duplicated; client-driven commits re-enabled\n");
    }
    ResetPanelRuleWhenStale(context);
    return false;
}

// Records the check time even on dead ends, so ResetPanelRuleWhenStale keeps state while the
// duplicate lasts. Each dead end (no panel, no preferred mode, already native) logs once until
// logged is cleared; only a size mismatch tries a commit, still under the lock.
void ApplyPanelNativeRule(const DisplayContext& context, const DuplicateTopology& topology) {
    if (!context.switches.clone_panel_native) return;
    std::lock_guard<std::mutex> lock(context.state.panel_mutex);
    PanelRuleState& state = context.state.panel;
    state.last_check_tick = context.Now();
    const std::optional<std::string> panel = FindPhysicalDisplayOnSource(context.system, topology);
    if (!panel) {
        if (!state.logged) {
            state.logged = true;
            HostLog("[mode][clone] ratio rule: no physical display found on the shared source "
                    "(%d,%d) %dx%d — leaving the group alone\n",
                    topology.x, topology.y, topology.w, topology.h);
        }
        return;
    }
    const std::string name = LogText(*panel);
    const std::optional<DisplayMode> preferred = FindPanelPreferredMode(context.system, *panel);
    if (!preferred) {
        if (!state.logged) {
            state.logged = true;
            HostLog("[mode][clone] ratio rule: no preferred mode for panel %s; leaving the group "
                    "alone\n",
                    name.c_str());
        }
        return;
    }
    const std::optional<DisplayMode> current = context.system.current_mode(*panel);
    if (!current) return;
    // Only size is compared, so a native-sized panel at another rate counts as native.
    if (current->width == preferred->width && current->height == preferred->height) {
        if (!state.logged) {
            state.logged = true;
            HostLog("[mode][clone] ratio rule: panel %s already native %ux%u — group ratio is the "
                    "panel's, nothing to do\n",
                    name.c_str(), U(current->width), U(current->height));
        }
        state.failures = 0;
        return;
    }
    TryPanelNative(context, *panel, *current, *preferred);
}

// True at the first active monitor not recognised as virtual; one with no interface path or
// unreadable container id counts as physical.
bool HasPhysicalMonitor(const DisplaySystem& system, const DisplayAdapter& adapter) {
    for (const MonitorDevice& monitor : adapter.monitors) {
        if ((monitor.state_flags & kMonitorActive) == 0) continue;
        bool isVirtual = false;
        if (!monitor.interface_path.empty() && system.container_id) {
            const std::optional<ContainerIdProperty> id =
                system.container_id(monitor.interface_path);
            isVirtual =
                id && id->property_type == kPropertyTypeGuid && IsVirtualContainerId(id->id);
        }
        if (!isVirtual) return true;
    }
    return false;
}

std::optional<std::string> FindPhysicalDisplayOnSource(const DisplaySystem& system,
                                                       const DuplicateTopology& topology) {
    if (topology.w <= 0 || topology.h <= 0) return std::nullopt;
    for (const DisplayAdapter& adapter : system.adapters()) {
        // Skips detached adapters and any whose description contains quillspring in any case, then
        // takes the first with a physical monitor whose current position and size equal the shared
        // rectangle.
        if (!Attached(adapter) || ContainsNoCase(adapter.device_string, "quillspring")) continue;
        if (!HasPhysicalMonitor(system, adapter)) continue;
        const std::optional<DisplayMode> mode = system.current_mode(adapter.device_name);
        // Widening to int64_t lets the unsigned sizes compare with the signed rectangle without
        // wrapping.
        if (mode && mode->x == topology.x && mode->y == topology.y &&
            static_cast<int64_t>(mode->width) == topology.w &&
            static_cast<int64_t>(mode->height) == topology.h) {
            return adapter.device_name;
        }
    }
    return std::nullopt;
}

// Among paths driven by this adapter's source, skips targets with no monitor path, with VQK0001 in
// it, or with a virtual container id, and takes the first non-zero preferred mode. That size and
// vsync are then looked up in the adapter's own mode list, so the answer is a listed mode, or none
// when FindModeIndex finds no index.
std::optional<DisplayMode> FindPanelPreferredMode(const DisplaySystem& system,
                                                  const std::string& adapter) {
    const DisplayConfig config = system.query_config(false);
    if (config.error != 0) return std::nullopt;
    std::optional<TargetPreferredMode> preferred;
    for (const DisplayConfigPath& path : config.paths) {
        if (system.source_name(path.source_adapter, path.source_id) != adapter) continue;
        const std::optional<std::string> monitor =
            system.target_monitor_path(path.target_adapter, path.target_id);
        if (!monitor) continue;
        if (ContainsNoCase(*monitor, "VQK0001")) continue;
        if (!monitor->empty() && system.container_id) {
            const std::optional<ContainerIdProperty> id = system.container_id(*monitor);
            if (id && id->property_type == kPropertyTypeGuid && IsVirtualContainerId(id->id)) {
                continue;
            }
        }
        const std::optional<TargetPreferredMode> mode =
            system.target_preferred_mode(path.target_adapter, path.target_id);
        if (mode && mode->width != 0 && mode->height != 0) {
            preferred = mode;
            break;
        }
    }
    if (!preferred) return std::nullopt;
    const std::vector<DisplayMode> modes = system.modes(adapter);
    const std::optional<size_t> index =
        FindModeIndex(modes, preferred->width, preferred->height,
                      NearestRational(preferred->vsync_numerator, preferred->vsync_denominator));
    if (!index) return std::nullopt;
    return modes[*index];
}

// The first monitor entry with this name decides; a device missing from the list is not live.
bool IsDisplayLive(const DisplaySystem& system, const std::string& device) {
    for (const MonitorRect& rect : system.monitor_rects()) {
        if (rect.device == device) return rect.right > rect.left && rect.bottom > rect.top;
    }
    return false;
}

bool IsDisplayActiveWithMode(const DisplaySystem& system, const std::optional<Guid>& target) {
    const std::optional<std::string> name = FindSessionDisplay(system, target);
    return name && IsDisplayLive(system, *name);
}

// Waits up to 2500 ms for the display to attach and 1000 ms for it to go live, re-resolving the
// name each step; an already live display leaves the topology alone. Otherwise it requests extend,
// starts DisplaySwitch /extend if that fails, and polls. Any false Wait aborts with false.
bool ExtendTopology(const DisplayContext& context, const std::optional<Guid>& target) {
    const DisplaySystem& system = context.system;
    std::optional<std::string> name = FindSessionDisplay(system, target);
    for (uint32_t waited = 0; !name && waited < kExtendAttachMs; waited += kExtendStepMs) {
        if (!context.Wait(kExtendStepMs)) return false;
        name = FindSessionDisplay(system, target);
    }
    for (uint32_t waited = 0; name && !IsDisplayLive(system, *name) && waited < kExtendLiveMs;
         waited += kExtendStepMs) {
        if (!context.Wait(kExtendStepMs)) return false;
        name = FindSessionDisplay(system, target);
    }
    LogDisplayLiveness(system, target, "extend-guard");
    if (name) {
        const std::string shown = LogText(*name);
        if (IsDisplayLive(system, *name)) {
            HostLog("[extend] quillspring display already active with a real mode (%s); skipping "
                    "topology-extend\n",
                    shown.c_str());
            return true;
        }
        HostLog("[extend] quillspring display attached but at 0x0 (%s); extending to land a real "
                "mode\n",
                shown.c_str());
    }
    // Also reached when no display was found, so a missing display still gets the extend request.
    const long rc = system.set_topology_extend();
    HostLog("[extend] SetDisplayConfig(APPLY|TOPOLOGY_EXTEND) rc=%ld (0=ok, 5=session0, "
            "31/1359=no-stored-arrangement)\n",
            rc);
    if (rc != 0) {
        HostLog("[extend] topology-extend not applied; seeding via DisplaySwitch /extend\n");
        if (const unsigned long err = system.spawn_display_switch_extend(); err != 0) {
            HostLog("[extend] DisplaySwitch /extend spawn failed (%lu)\n", err);
        }
    }
    // Checks at once and after every 300 ms wait; the check at 5100 ms is the 18th and last.
    for (uint32_t waited = 0;; waited += kExtendPollMs) {
        if (IsDisplayActiveWithMode(system, target)) {
            const std::string shown = LogText(FindSessionDisplay(system, target).value_or(""));
            HostLog("[extend] quillspring display active with a real mode after topology-extend "
                    "(%s)\n",
                    shown.c_str());
            return true;
        }
        if (waited >= kExtendSettleMs) break;
        if (!context.Wait(kExtendPollMs)) return false;
    }
    HostLog("[extend] quillspring display still 0x0 (no real mode) after topology-extend + seed\n");
    return false;
}

// Moves the display so neither coordinate is negative, e.g. (-1920, 0) to (0, 0). Returns false
// when the clone guard refuses, no display appears within 2400 ms, or it has no mode, and also
// when already non-negative, so true means a move was applied.
bool RepositionDisplay(const DisplayContext& context, const std::optional<Guid>& target) {
    if (CloneGuard(context, target, "reposition")) return false;
    const std::optional<std::string> name = WaitForVirtualDisplay(context, target, kDisplayWaitMs);
    if (!name) return false;
    const std::optional<DisplayMode> current = context.system.current_mode(*name);
    if (!current) return false;
    const int32_t newX = std::max(current->x, 0);
    const int32_t newY = std::max(current->y, 0);
    if (newX == current->x && newY == current->y) return false;
    DisplayMode position;
    position.x = newX;
    position.y = newY;
    const long rc = context.system.change_mode(*name, ModeChangeKind::Position, position);
    HostLog("[mode] reposition quillspring %s (%ld,%ld) -> (%ld,%ld) for non-negative injection; "
            "result=%ld\n",
            LogText(*name).c_str(), static_cast<long>(current->x), static_cast<long>(current->y),
            static_cast<long>(newX), static_cast<long>(newY), rc);
    return rc == 0;
}

namespace {

std::optional<DesktopRect> RectOf(const DisplaySystem& system,
                                  const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    const std::optional<DisplayMode> mode = system.current_mode(*name);
    // A display at 0x0 has no rectangle.
    if (!mode || mode->width == 0 || mode->height == 0) return std::nullopt;
    return DesktopRect{mode->x, mode->y, static_cast<int32_t>(mode->width),
                       static_cast<int32_t>(mode->height)};
}

} // namespace

std::optional<DesktopRect> GetOwnDisplayRect(const DisplaySystem& system, const Guid& id) {
    return RectOf(system, FindDisplayByContainerId(system, id));
}

std::optional<DesktopRect> GetFirstVirtualDisplayRect(const DisplaySystem& system) {
    return RectOf(system, FindFirstVirtualDisplay(system));
}

void LogDisplayLiveness(const DisplaySystem& system, const std::optional<Guid>& target,
                        const char* tag) {
    const std::optional<std::string> name = FindSessionDisplay(system, target);
    if (!name) {
        HostLog("[diag:%s] quillspring display NOT attached (no \\\\.\\DISPLAYx resolved)\n", tag);
        return;
    }
    MonitorRect rect;
    // found=no tells that the printed rectangle was not filled from the monitor list.
    bool found = false;
    for (const MonitorRect& r : system.monitor_rects()) {
        if (r.device == *name) {
            rect = r;
            found = true;
            break;
        }
    }
    const std::optional<DisplayMode> mode = system.current_mode(*name);
    HostLog("[diag:%s] device=%s liveMonitor=%s rcMonitor(l=%ld t=%ld r=%ld b=%ld found=%s) "
            "EnumDisplaySettings(ok=%s)=%ux%u\n",
            tag, LogText(*name).c_str(), IsDisplayLive(system, *name) ? "yes" : "no",
            static_cast<long>(rect.left), static_cast<long>(rect.top),
            static_cast<long>(rect.right), static_cast<long>(rect.bottom), found ? "yes" : "no",
            mode ? "y" : "n", U(mode ? mode->width : 0), U(mode ? mode->height : 0));
}

void DumpAttachedDisplays(const DisplaySystem& system, const char* tag) {
    for (const DisplayAdapter& adapter : system.adapters()) {
        if (!Attached(adapter)) continue;
        const std::optional<DisplayMode> current = system.current_mode(adapter.device_name);
        HostLog("[mode][diag] %s attached dev='%s' adapter='%s' cur=%ux%u modes=%d\n", tag,
                LogText(adapter.device_name).c_str(), LogText(adapter.device_string).c_str(),
                U(current ? current->width : 0), U(current ? current->height : 0),
                static_cast<int>(system.modes(adapter.device_name).size()));
    }
}

// Lists enumerated modes of non-zero size with their enumeration index, so gaps in the indices are
// skipped zero-size entries, which the final count leaves out; a missing adapter or mode prints
// empty or zero values.
void DumpDisplayModes(const DisplaySystem& system, const std::string& device, const char* tag) {
    const std::optional<DisplayAdapter> adapter = FindAdapter(system, device);
    const std::string monitorId = adapter && !adapter->monitors.empty()
                                      ? LogText(adapter->monitors.front().device_id)
                                      : std::string("(none)");
    HostLog("[mode][diag] %s dev='%s' adapter='%s' attached=%d monId='%s'\n", tag,
            LogText(device).c_str(), adapter ? LogText(adapter->device_string).c_str() : "",
            adapter && Attached(*adapter) ? 1 : 0, monitorId.c_str());
    const DisplayMode current = system.current_mode(device).value_or(DisplayMode{});
    HostLog("[mode][diag] %s current=%ux%u @%uHz orient=%u\n", tag, U(current.width),
            U(current.height), U(current.refreshHz), U(current.orientation));
    const std::vector<DisplayMode> modes = system.modes(device);
    int listed = 0;
    for (size_t i = 0; i < modes.size(); ++i) {
        const DisplayMode& m = modes[i];
        if (m.width == 0 || m.height == 0) continue;
        ++listed;
        HostLog("[mode][diag] %s   enum[%u] %ux%u @%uHz orient=%u bpp=%u\n", tag,
                static_cast<unsigned>(i), U(m.width), U(m.height), U(m.refreshHz), U(m.orientation),
                U(m.bitsPerPixel));
    }
    HostLog("[mode][diag] %s enumerated %d modes on '%s'\n", tag, listed, LogText(device).c_str());
}

} // namespace quillspring

namespace quillspring {

// Quotes the full path and adds /extend, e.g. S:\sys gives "S:\sys\DisplaySwitch.exe" /extend; an
// empty folder gives no line.
std::optional<std::string> DisplaySwitchCommandLine(std::string_view systemFolder) {
    if (systemFolder.empty()) return std::nullopt;
    std::string line = "\"";
    line += systemFolder;
    if (line.back() != '\\') line += '\\';
    line += "DisplaySwitch.exe\" /extend";
    return line;
}

} // namespace quillspring
