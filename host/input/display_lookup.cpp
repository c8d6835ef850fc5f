/*
 * Answers display questions purely through the callbacks in `DisplayLookups`, so the same logic
 * runs on system data or on records a test hands in. `FindDisplayPath` picks a path by monitor
 * container id, or the first virtual-family path. The rect helpers then turn that path into a
 * desktop rectangle: either by looking its source device name up again, or, for mirroring, by
 * comparing its source with every other active path. Each returns `nullopt` when a callback it
 * needs is unset.
 */
#include "host/input/display_lookup.h"

#include "common/container_id_family.h"

namespace quillspring {

namespace {

// Rejects zero and negative sizes.
bool Positive(const DisplayRect& rect) {
    return rect.width > 0 && rect.height > 0;
}

// Two paths share a source when both adapter halves and the source id match.
bool SameSource(const DisplayPathRecord& a, const DisplayPathRecord& b) {
    return a.adapter_low == b.adapter_low && a.adapter_high == b.adapter_high &&
           a.source_id == b.source_id;
}

// False when either side is empty, so two paths lacking a desktop mode never count as mirrors by
// value.
bool SameRectValues(const std::optional<DisplayRect>& a, const std::optional<DisplayRect>& b) {
    return a && b && a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

std::optional<DisplayRect> RectOfPath(const DisplayLookups& lookups,
                                      const std::optional<Guid>& target) {
    if (!lookups.active_paths || !lookups.display_by_name) return std::nullopt;
    const std::optional<DisplayPathRecord> path = FindDisplayPath(lookups.active_paths(), target);
    if (!path || path->source_name.empty()) return std::nullopt;
    // The rectangle comes from the current lookup by device name, not from the path's stored
    // source rect.
    std::optional<DisplayRect> rect = lookups.display_by_name(path->source_name);
    if (!rect || !Positive(*rect)) return std::nullopt;
    return rect;
}

} // namespace

std::optional<DisplayPathRecord> FindDisplayPath(const std::vector<DisplayPathRecord>& paths,
                                                 const std::optional<Guid>& target) {
    for (const DisplayPathRecord& path : paths) {
        // A path whose container id could not be read is never chosen, even when no target is
        // given.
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
    int mirrors = 0;
    for (const DisplayPathRecord& path : paths) {
        // Skips the chosen path itself (same container, same source). Any other path on the same
        // source, or with an equal source rect, counts as a mirror.
        if (path.target_container == own->target_container && SameSource(path, *own)) continue;
        if (SameSource(path, *own) || SameRectValues(path.source, own->source)) ++mirrors;
    }
    if (mirrors == 0) return std::nullopt;
    // The chosen path's own source rect: the desktop area that the mirrored outputs show.
    return own->source;
}

} // namespace quillspring
