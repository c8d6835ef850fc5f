/*
 * Simulates this PC's displays for tests as a list of entries, each a FakeDisplay plus its source
 * and target ids, all behind one mutex. Setters reshape the desktop between steps, and System()
 * exposes the same object as a DisplaySystem of lambdas. Every mode change, extend and spawn is
 * appended to a journal, which Changes() filters for assertions. Query builds a display-config
 * view with one source mode per distinct source id and one target mode per live, attached entry,
 * so entries sharing a source read as a mirrored group.
 */
#include "host/display/testing/fake_desktop.h"

#include <algorithm>
#include <cstdio>

#include "common/container_id_family.h"

namespace quillspring::testing {
namespace {

// Every path reports this one adapter. The codes are what ChangeMode and Query return for a
// missing or detached display, an unlisted mode and an unsupported virtual-mode-aware query.
constexpr uint64_t kAdapterLuid = 0x51530002;
constexpr long kBadMode = -2;
constexpr long kBadParam = -5;
constexpr long kInvalidParameter = 87;
// Displays without a slot get this container id, with the last byte replaced per entry.
const Guid kPanelContainer{0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0, 0, 0}};

// Formats a mode for journal lines, e.g. 2560x1440@60.
std::string ModeText(const DisplayMode& m) {
    char text[64];
    std::snprintf(text, sizeof text, "%ux%u@%u", static_cast<unsigned>(m.width),
                  static_cast<unsigned>(m.height), static_cast<unsigned>(m.refreshHz));
    return text;
}

} // namespace

// Every size gets a 60 Hz mode, plus a 120 Hz mode when its area is at least 1920*864 or it is
// portrait. 1280x720 (921,600 pixels) and 1024x768 stay 60-only, 1920x864 just qualifies and
// 886x1920 qualifies as portrait, giving 22 modes.
std::vector<DisplayMode> VirtualDisplayModes() {
    std::vector<DisplayMode> modes;
    const std::pair<uint32_t, uint32_t> sizes[] = {
        {1920, 1080}, {2560, 1440}, {3840, 2160}, {2400, 1080}, {1920, 864}, {2560, 976},
        {1280, 720},  {1080, 1920}, {1080, 2400}, {1440, 2560}, {886, 1920}, {1024, 768}};
    for (const auto& [w, h] : sizes) {
        modes.push_back({w, h, 32, 60, 0, 0, 0});
        if (w * h >= 1920u * 864 || h > w) modes.push_back({w, h, 32, 120, 0, 0, 0});
    }
    return modes;
}

// Callers hold mutex_; the first entry with the name wins.
FakeDesktop::Entry* FakeDesktop::FindLocked(const std::string& name) {
    for (Entry& e : entries_) {
        if (e.display.name == name) return &e;
    }
    return nullptr;
}

const FakeDesktop::Entry* FakeDesktop::FindLocked(const std::string& name) const {
    for (const Entry& e : entries_) {
        if (e.display.name == name) return &e;
    }
    return nullptr;
}

void FakeDesktop::Add(FakeDisplay display) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry entry;
    entry.display = std::move(display);
    // An entry starts with its own source. own_source_id keeps that value after ShareSource, and
    // the target id is the same counter plus 100.
    entry.source_id = nextId_;
    entry.own_source_id = nextId_;
    entry.target_id = 100 + nextId_;
    ++nextId_;
    entries_.push_back(std::move(entry));
}

void FakeDesktop::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removes every entry with that name. Its ids are not reused, since nextId_ only grows.
    std::erase_if(entries_, [&](const Entry& e) { return e.display.name == name; });
}

void FakeDesktop::SetAttached(const std::string& name, bool attached) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* e = FindLocked(name)) e->display.attached = attached;
}

void FakeDesktop::SetLive(const std::string& name, bool live) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* e = FindLocked(name)) e->display.live = live;
}

void FakeDesktop::SetCurrent(const std::string& name, const DisplayMode& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* e = FindLocked(name)) e->display.current = mode;
}

void FakeDesktop::ShareSource(const std::string& first, const std::string& second) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* a = FindLocked(first);
    Entry* b = FindLocked(second);
    // The second entry takes the first's source id, so Query gives both paths one source mode and
    // source_name for that id still names the first display. Nothing happens if either name is
    // missing.
    if (a && b) b->source_id = a->source_id;
}

void FakeDesktop::SetVirtualModeAware(bool supported) {
    std::lock_guard<std::mutex> lock(mutex_);
    vmaSupported_ = supported;
}

void FakeDesktop::SetContainerIdsReadable(bool readable) {
    std::lock_guard<std::mutex> lock(mutex_);
    containerIdsReadable_ = readable;
}

void FakeDesktop::FailChanges(const std::string& name, long rc, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failures are queued per display name and consumed one per ChangeMode call, in order, before
    // the mode is checked.
    for (int i = 0; i < times; ++i) failures_[name].push_back(rc);
}

void FakeDesktop::SetExtendResult(long rc, std::function<void(FakeDesktop&)> effect) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The effect runs after the extend is journaled, so it can reshape the desktop as an extend
    // would.
    extendRc_ = rc;
    extendEffect_ = std::move(effect);
}

void FakeDesktop::SetSpawnResult(unsigned long error) {
    std::lock_guard<std::mutex> lock(mutex_);
    spawnError_ = error;
}

std::optional<DisplayMode> FakeDesktop::Current(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = FindLocked(name);
    if (!e) return std::nullopt;
    return e->display.current;
}

std::vector<std::string> FakeDesktop::Journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
}

// Keeps only mode-change lines; extend and spawn lines are dropped.
std::vector<std::string> FakeDesktop::Changes() const {
    std::vector<std::string> changes;
    for (const std::string& line : Journal()) {
        if (line.starts_with("full ") || line.starts_with("refresh ") ||
            line.starts_with("position ")) {
            changes.push_back(line);
        }
    }
    return changes;
}

std::optional<Guid> FakeDesktop::ContainerIdOf(const Entry& entry) const {
    // A slot display reports its family member. Any other display gets kPanelContainer with its
    // current source id in the last byte, e.g. source 3 gives a last byte of 3.
    if (entry.display.slot) return VirtualContainerIdFamily::Member(*entry.display.slot);
    Guid id = kPanelContainer;
    id.data4[7] = static_cast<uint8_t>(entry.source_id);
    return id;
}

std::string FakeDesktop::InterfacePathOf(const Entry& entry) const {
    const char* model = entry.display.slot ? "VQK0001" : "CSO1234";
    // The target id is embedded so ReadContainerId can match a path to its entry by rebuilding
    // each entry's path.
    return std::string("\\\\?\\DISPLAY#") + model + "#" + std::to_string(entry.target_id) +
           "#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
}

std::optional<ContainerIdProperty> FakeDesktop::ReadContainerId(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // When ids are unreadable every path answers nothing, as does a path that no entry produces.
    if (!containerIdsReadable_) return std::nullopt;
    for (const Entry& e : entries_) {
        if (InterfacePathOf(e) == path)
            return ContainerIdProperty{*ContainerIdOf(e), kPropertyTypeGuid};
    }
    return std::nullopt;
}

std::vector<DisplayAdapter> FakeDesktop::Adapters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DisplayAdapter> adapters;
    for (const Entry& e : entries_) {
        DisplayAdapter adapter;
        adapter.device_name = e.display.name;
        adapter.device_string = e.display.adapter_string;
        // There is one adapter with one monitor per entry, and both flags follow attached alone,
        // not live.
        adapter.state_flags = e.display.attached ? kAdapterAttachedToDesktop : 0;
        MonitorDevice monitor;
        monitor.device_id = e.display.slot ? "MONITOR\\VQK0001\\{4d36e96e-e325-11ce-bfc1}\\0001"
                                           : "MONITOR\\CSO1234\\{4d36e96e-e325-11ce-bfc1}\\0000";
        monitor.device_string = "Generic PnP Monitor";
        monitor.interface_path = InterfacePathOf(e);
        monitor.state_flags = e.display.attached ? kMonitorActive : 0;
        adapter.monitors.push_back(std::move(monitor));
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

long FakeDesktop::ChangeMode(const std::string& name, ModeChangeKind kind,
                             const DisplayMode& mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = FindLocked(name);
    long rc = 0;
    std::string line;
    switch (kind) {
    case ModeChangeKind::Full:
        // The line is built from the request before its outcome is known, so failed calls are
        // journaled too, with their code.
        line =
            "full " + name + " " + ModeText(mode) + " orient=" + std::to_string(mode.orientation);
        break;
    case ModeChangeKind::RefreshOnly:
        line = "refresh " + name + " " + std::to_string(mode.refreshHz);
        break;
    case ModeChangeKind::Position:
        line =
            "position " + name + " (" + std::to_string(mode.x) + "," + std::to_string(mode.y) + ")";
        break;
    }
    // Indexing creates an empty queue for a name that has none.
    auto& failures = failures_[name];
    // A missing or detached display fails with kBadParam and leaves any queued failure in place.
    if (!e || !e->display.attached) {
        rc = kBadParam;
    } else if (!failures.empty()) {
        rc = failures.front();
        failures.erase(failures.begin());
    } else if (kind == ModeChangeKind::Position) {
        e->display.current.x = mode.x;
        e->display.current.y = mode.y;
    } else {
        const DisplayMode& cur = e->display.current;
        // A refresh-only change keeps the current size, and the resulting size and rate must be
        // listed. From 1920x1080, for example, a refresh to 75 Hz fails with kBadMode.
        const uint32_t w = kind == ModeChangeKind::Full ? mode.width : cur.width;
        const uint32_t h = kind == ModeChangeKind::Full ? mode.height : cur.height;
        const bool listed = std::any_of(
            e->display.modes.begin(), e->display.modes.end(), [&](const DisplayMode& m) {
                return m.width == w && m.height == h && m.refreshHz == mode.refreshHz;
            });
        if (!listed) {
            rc = kBadMode;
        } else {
            // The position is kept; orientation changes only on a full change.
            DisplayMode next = cur;
            next.width = w;
            next.height = h;
            next.refreshHz = mode.refreshHz;
            if (kind == ModeChangeKind::Full) next.orientation = mode.orientation;
            e->display.current = next;
        }
    }
    // For example: full <name> 2560x1440@60 orient=0 -> 0.
    journal_.push_back(line + " -> " + std::to_string(rc));
    return rc;
}

DisplayConfig FakeDesktop::Query(bool virtualModeAware) const {
    std::lock_guard<std::mutex> lock(mutex_);
    DisplayConfig config;
    // A virtual-mode-aware query fails outright, with no paths, when the desktop does not support
    // it.
    if (virtualModeAware && !vmaSupported_) {
        config.error = kInvalidParameter;
        return config;
    }
    std::map<uint32_t, uint32_t> sourceModes; // source id -> mode index
    for (const Entry& e : entries_) {
        // Detached or non-live entries contribute neither modes nor paths.
        if (!e.display.attached || !e.display.live) continue;
        // The first entry with a given source id fixes that source mode's position and size; a
        // mirrored entry after it adds only its target mode.
        if (!sourceModes.contains(e.source_id)) {
            sourceModes[e.source_id] = static_cast<uint32_t>(config.modes.size());
            const DisplayMode& c = e.display.current;
            config.modes.push_back({DisplayConfigModeKind::Source, e.source_id, kAdapterLuid, c.x,
                                    c.y, c.width, c.height});
        }
        const uint32_t targetMode = static_cast<uint32_t>(config.modes.size());
        config.modes.push_back({DisplayConfigModeKind::Target, e.target_id, kAdapterLuid, 0, 0,
                                e.display.current.width, e.display.current.height});
        DisplayConfigPath path;
        path.source_adapter = kAdapterLuid;
        path.source_id = e.source_id;
        path.target_adapter = kAdapterLuid;
        path.target_id = e.target_id;
        const uint32_t sourceMode = sourceModes[e.source_id];
        // The aware layout puts the mode index in the high 16 bits. The source's low half holds
        // the clone group (the source id unless set) and the target's holds 0xFFFF. Source mode 0
        // in group 1 gives 0x00000001; target mode 1 gives 0x0001FFFF.
        if (virtualModeAware) {
            const uint32_t group = e.display.clone_group.value_or(e.source_id);
            path.source_mode_index = (sourceMode << 16) | (group & 0xFFFF);
            path.target_mode_index = (targetMode << 16) | 0xFFFF;
        } else {
            path.source_mode_index = sourceMode;
            path.target_mode_index = targetMode;
        }
        config.paths.push_back(path);
    }
    return config;
}

long FakeDesktop::Extend() {
    // The effect is copied under the lock and run after release: it receives the desktop and calls
    // its locking methods, which would deadlock on the non-recursive mutex.
    std::function<void(FakeDesktop&)> effect;
    long rc;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rc = extendRc_;
        effect = extendEffect_;
        journal_.push_back("extend -> " + std::to_string(rc));
    }
    if (effect) effect(*this);
    return rc;
}

DisplaySystem FakeDesktop::System() {
    // Every lambda captures this, so the desktop must outlive the returned system.
    DisplaySystem system;
    system.adapters = [this] { return Adapters(); };
    system.container_ids_readable = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return containerIdsReadable_;
    };
    system.container_id = [this](const std::string& path) { return ReadContainerId(path); };
    system.current_mode = [this](const std::string& name) -> std::optional<DisplayMode> {
        std::lock_guard<std::mutex> lock(mutex_);
        const Entry* e = FindLocked(name);
        // A detached display has no current mode, though its mode list is still served.
        if (!e || !e->display.attached) return std::nullopt;
        return e->display.current;
    };
    system.modes = [this](const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const Entry* e = FindLocked(name);
        return e ? e->display.modes : std::vector<DisplayMode>{};
    };
    system.change_mode = [this](const std::string& name, ModeChangeKind kind,
                                const DisplayMode& mode) { return ChangeMode(name, kind, mode); };
    system.query_config = [this](bool aware) { return Query(aware); };
    // Matches own_source_id, so a shared source id resolves to the display that first owned it;
    // the adapter luid is ignored.
    system.source_name = [this](uint64_t, uint32_t source) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.own_source_id == source) return e.display.name;
        }
        return std::nullopt;
    };
    system.target_monitor_path = [this](uint64_t, uint32_t target) -> std::optional<std::string> {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (e.target_id == target) return InterfacePathOf(e);
        }
        return std::nullopt;
    };
    system.target_preferred_mode = [this](uint64_t,
                                          uint32_t target) -> std::optional<TargetPreferredMode> {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            // Returns the preferred mode as stored, empty when none was set.
            if (e.target_id == target) return e.display.preferred;
        }
        return std::nullopt;
    };
    system.set_topology_extend = [this] { return Extend(); };
    system.spawn_display_switch_extend = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back("spawn -> " + std::to_string(spawnError_));
        return spawnError_;
    };
    system.monitor_rects = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<MonitorRect> rects;
        for (const Entry& e : entries_) {
            if (!e.display.attached || !e.display.live) continue;
            const DisplayMode& c = e.display.current;
            // The right edge is x plus width: a 1920-wide screen at (1920,0) spans 1920 to 3840.
            rects.push_back({e.display.name, c.x, c.y, c.x + static_cast<int32_t>(c.width),
                             c.y + static_cast<int32_t>(c.height)});
        }
        return rects;
    };
    return system;
}

} // namespace quillspring::testing
