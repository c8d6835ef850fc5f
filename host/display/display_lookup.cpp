/*
 * Finds the product's virtual displays in two ways. DisplaySystem adapters are matched by their
 * first monitor's container id or, with no target, by marker strings. The input code's
 * DisplayLookups paths are matched on each path's own container id. WaitForVirtualDisplay polls
 * FindSessionDisplay through the context's stoppable wait and falls back to the first marked
 * display only when container ids cannot be read at all on this system. RectOfPath and
 * DuplicateSourceRect each start from FindDisplayPath over one snapshot of the active paths. The
 * text helpers keep system strings printable and short for HostLog lines.
 */
#include "host/display/display_lookup.h"

#include <cstdio>

#include "common/container_id_family.h"
#include "host/base/log.h"

namespace quillspring {
namespace {

// LogText stops after this many output bytes, then may drop a few more so that it ends on a
// character boundary.
constexpr size_t kMaxLogTextBytes = 127;
// Interval between lookups in WaitForVirtualDisplay, and also the amount added to its waited count
// on each round.
constexpr uint32_t kLookupStepMs = 300;

// Folds only A to Z; bytes above 0x7F, including parts of UTF-8 sequences, compare as they are.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An adapter counts as ours when its own description names the product, else when its first
// monitor does; later monitors are never looked at.
bool IsOurs(const DisplayAdapter& adapter) {
    if (ContainsNoCase(adapter.device_string, "quillspring")) return true;
    if (adapter.monitors.empty()) return false;
    const MonitorDevice& monitor = adapter.monitors.front();
    // An indirect display's monitor is "Generic PnP Monitor" with the EDID's id in its device id.
    return ContainsNoCase(monitor.device_id, "quillspring") ||
           ContainsNoCase(monitor.device_string, "quillspring") ||
           ContainsNoCase(monitor.device_id, "VQK0001");
}

bool Attached(const DisplayAdapter& adapter) {
    return (adapter.state_flags & kAdapterAttachedToDesktop) != 0;
}

} // namespace

bool IsVirtualContainerId(const Guid& id) {
    return VirtualContainerIdFamily::MemberIndex(id).has_value();
}

// Slot 8 is the shared entry for an absent target and for any id outside the family, matching the
// nine entries of clone_reported.
uint32_t CloneSlotOf(const std::optional<Guid>& target) {
    if (!target) return 8;
    return VirtualContainerIdFamily::MemberIndex(*target).value_or(8);
}

// An empty needle matches any text, even empty text. Otherwise every start position that leaves
// room for the needle is tried: a text of 5 bytes and a needle of 3 tries positions 0, 1 and 2.
bool ContainsNoCase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (text.size() < needle.size()) return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < needle.size() && LowerAscii(text[i + j]) == LowerAscii(needle[j])) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

std::string LogText(std::string_view text) {
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Each control byte and DEL becomes exactly one space, so the byte count is unchanged; the
        // limit is checked after each push, so at most 127 bytes are kept.
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : ch);
        if (out.size() >= kMaxLogTextBytes) break;
    }
    // Never end inside a UTF-8 sequence.
    size_t end = out.size();
    // lead walks back over trailing continuation bytes; the byte before them is taken as the lead,
    // and its high bits give the length it needs. Example: a cut leaving E2 82 at the end gives
    // want 3 with only 2 bytes present, so both bytes are dropped.
    size_t lead = end;
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0) {
        const auto c = static_cast<unsigned char>(out[lead - 1]);
        const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (end - (lead - 1) < want) out.resize(lead - 1);
    }
    return out;
}

std::string GuidText(const Guid& id) {
    // The 38 formatted characters plus the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(id.data1), id.data2, id.data3, id.data4[0], id.data4[1],
                  id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
    return text;
}

std::optional<Guid> GetMonitorContainerId(const DisplaySystem& system,
                                          const DisplayAdapter& adapter) {
    // Only the first monitor's interface path is read; no monitors, an absent reader or an empty
    // path give nothing.
    if (adapter.monitors.empty() || !system.container_id) return std::nullopt;
    const std::string& path = adapter.monitors.front().interface_path;
    if (path.empty()) return std::nullopt;
    const std::optional<ContainerIdProperty> property = system.container_id(path);
    // A value of any other property type is ignored rather than reinterpreted as a GUID.
    if (!property || property->property_type != kPropertyTypeGuid) return std::nullopt;
    return property->id;
}

std::optional<std::string> FindFirstVirtualDisplay(const DisplaySystem& system) {
    for (const DisplayAdapter& adapter : system.adapters()) {
        if (Attached(adapter) && IsOurs(adapter)) return adapter.device_name;
    }
    return std::nullopt;
}

std::optional<std::string> FindDisplayByContainerId(const DisplaySystem& system, const Guid& id) {
    for (const DisplayAdapter& adapter : system.adapters()) {
        if (!Attached(adapter)) continue;
        // Comparing the optional with the id means an adapter whose container id cannot be read
        // never matches.
        if (GetMonitorContainerId(system, adapter) == id) return adapter.device_name;
    }
    return std::nullopt;
}

std::optional<std::string> FindSessionDisplay(const DisplaySystem& system,
                                              const std::optional<Guid>& target) {
    return target ? FindDisplayByContainerId(system, *target) : FindFirstVirtualDisplay(system);
}

std::optional<std::string> WaitForVirtualDisplay(const DisplayContext& context,
                                                 const std::optional<Guid>& target,
                                                 uint32_t limitMs) {
    // waited is advanced before each wait, so the log shows the total after that wait. A limit of
    // 0 looks once and never waits; a limit of 500 looks at 0, 300 and 600 ms.
    uint32_t waited = 0;
    for (;;) {
        if (std::optional<std::string> name = FindSessionDisplay(context.system, target)) {
            return name;
        }
        if (waited >= limitMs) break;
        waited += kLookupStepMs;
        HostLog("[mode] quillspring display not attached yet; waiting (%d/%d ms)%s\n",
                static_cast<int>(waited), static_cast<int>(limitMs), target ? " [targeted]" : "");
        // A stopped wait, or a context with no wait function, returns at once and skips the
        // fall-back below.
        if (!context.Wait(kLookupStepMs)) return std::nullopt;
    }
    // An untargeted lookup has already searched by marker strings, so there is nothing to fall
    // back to.
    if (!target) return std::nullopt;
    // With two devices the first virtual display may be the other session's: take it only where
    // no display can be told apart by its container id.
    const bool readable =
        context.system.container_ids_readable && context.system.container_ids_readable();
    if (readable) {
        HostLog("[mode] this session's display %s is not attached; leaving the other displays "
                "alone\n",
                GuidText(*target).c_str());
        return std::nullopt;
    }
    // exchange makes this line appear once per process, even when several sessions' workers get
    // here at the same time.
    if (!context.state.container_fallback_logged.exchange(true)) {
        HostLog("[mode] monitor container ids cannot be read on this system; using the first "
                "quillspring display\n");
    }
    return FindFirstVirtualDisplay(context.system);
}

std::optional<DisplaySize> GetCurrentDisplaySize(const DisplaySystem& system,
                                                 const std::optional<Guid>& target) {
    const std::optional<std::string> name = FindSessionDisplay(system, target);
    if (!name) return std::nullopt;
    // Nothing is returned when the system reports no current mode for the name it just found.
    const std::optional<DisplayMode> mode = system.current_mode(*name);
    if (!mode) return std::nullopt;
    return DisplaySize{mode->width, mode->height};
}

namespace {

bool Positive(const DisplayRect& rect) {
    return rect.width > 0 && rect.height > 0;
}

bool SameSource(const DisplayPathRecord& a, const DisplayPathRecord& b) {
    return a.adapter_low == b.adapter_low && a.adapter_high == b.adapter_high &&
           a.source_id == b.source_id;
}

bool SameRectValues(const std::optional<DisplayRect>& a, const std::optional<DisplayRect>& b) {
    return a && b && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

std::optional<DisplayRect> RectOfPath(const DisplayLookups& lookups,
                                      const std::optional<Guid>& target) {
    // Needs both lookups. A path without a GDI source name, or a display whose rectangle is not
    // strictly positive in both sizes, gives nothing.
    if (!lookups.active_paths || !lookups.display_by_name) return std::nullopt;
    const std::optional<DisplayPathRecord> path = FindDisplayPath(lookups.active_paths(), target);
    if (!path || path->source_name.empty()) return std::nullopt;
    std::optional<DisplayRect> rect = lookups.display_by_name(path->source_name);
    if (!rect || !Positive(*rect)) return std::nullopt;
    return rect;
}

} // namespace

std::optional<DisplayPathRecord> FindDisplayPath(const std::vector<DisplayPathRecord>& paths,
                                                 const std::optional<Guid>& target) {
    for (const DisplayPathRecord& path : paths) {
        // Paths whose monitor id could not be read are never matched, with or without a target.
        if (!path.target_container) continue;
        const bool match =
            target ? *path.target_container == *target
                   : VirtualContainerIdFamily::MemberIndex(*path.target_container).has_value();
        if (match) return path;
    }
    return std::nullopt;
}

std::optional<DisplayRect> OwnDisplayRect(const DisplayLookups& lookups, const Guid& container) {
    return RectOfPath(lookups, container);
}

std::optional<DisplayRect> FirstVirtualDisplayRect(const DisplayLookups& lookups) {
    return RectOfPath(lookups, std::nullopt);
}

std::optional<DisplayRect> DuplicateSourceRect(const DisplayLookups& lookups,
                                               const std::optional<Guid>& target) {
    if (!lookups.active_paths) return std::nullopt;
    const std::vector<DisplayPathRecord> paths = lookups.active_paths();
    const std::optional<DisplayPathRecord> own = FindDisplayPath(paths, target);
    if (!own || !own->source || !Positive(*own->source)) return std::nullopt;
    // The own path itself (same container and same source) is skipped. Any other path counts as a
    // mirror when it shares the adapter and source id, or when its source rectangle equals the own
    // one in all four values.
    int mirrors = 0;
    for (const DisplayPathRecord& path : paths) {
        if (path.target_container == own->target_container && SameSource(path, *own)) continue;
        if (SameSource(path, *own) || SameRectValues(path.source, own->source)) ++mirrors;
    }
    // Example: two paths on different sources, both at 0,0 with 1920x1080, still count as one
    // mirror, so the own rectangle is returned.
    if (mirrors == 0) return std::nullopt;
    return own->source;
}

} // namespace quillspring
