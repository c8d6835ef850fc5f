/*
 * Maps device input onto the desktop. `ComputeContentRect` finds where the source picture sits
 * inside the streamed frame, as fractions, for a path's scaling mode. `RemapBatch` pushes each
 * pointer's 0..65535 coordinates through that rectangle, so touches in the bars clamp to the
 * edges. `QueryFrameGeometry` fills these values from the chosen display path, and
 * `ChooseInjectionRect` tries its rules in order to pick the desktop rectangle input lands on.
 */
#include "host/input/frame_geometry.h"

#include <algorithm>
#include <cmath>

#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {

bool IsIdentityRect(const NormalizedRect& rect) {
    // Tolerances: origins must lie within about 1.5e-5 of zero and extents within 1/65536 of one.
    // `fabs` on the origins means a negative origin such as -1/6 fails.
    constexpr float kOrigin = 65537.0f / 4294967296.0f;
    constexpr float kExtent = 1.0f / 65536.0f;
    return std::fabs(rect.x0) < kOrigin && std::fabs(rect.y0) < kOrigin &&
           std::fabs(rect.w - 1.0f) < kExtent && std::fabs(rect.h - 1.0f) < kExtent;
}

NormalizedRect ComputeContentRect(uint32_t src_w, uint32_t src_h, uint32_t frame_w,
                                  uint32_t frame_h, uint32_t scaling) {
    const NormalizedRect identity;
    // Unknown sizes give the identity, so input passes through unchanged.
    if (src_w == 0 || src_h == 0 || frame_w == 0 || frame_h == 0) return identity;
    if (src_w == frame_w && src_h == frame_h) return identity;
    const float sw = static_cast<float>(src_w), sh = static_cast<float>(src_h);
    const float fw = static_cast<float>(frame_w), fh = static_cast<float>(frame_h);
    NormalizedRect rect;
    switch (scaling) {
    case 1: // identity
    case 3: // stretched
        return identity;
    // The source keeps its pixel size: 960x540 in a 1920x1080 frame gives w = h = 0.5 and origins
    // 0.25, while a larger source gives extents above one and negative origins.
    case 2: // centred
        rect.w = sw / fw;
        rect.h = sh / fh;
        break;
    default: { // aspect-ratio fit and the rest
        // Scales by the smaller ratio: 1920x1080 into 1080x1920 gives s = min(0.5625, 1.78) =
        // 0.5625, so w = 1 and h = 607.5/1920 = 0.31640625.
        const float s = std::min(fw / sw, fh / sh);
        rect.w = sw * s / fw;
        rect.h = sh * s / fh;
        break;
    }
    }
    // Centres the content so the bars are split evenly; in the portrait case y0 = (1 -
    // 0.31640625)/2 = 0.341796875.
    rect.x0 = (1.0f - rect.w) / 2.0f;
    rect.y0 = (1.0f - rect.h) / 2.0f;
    return rect;
}

uint16_t RemapThroughContentRect(uint16_t v, float origin, float extent) {
    // A zero or negative extent would divide by zero or flip the mapping, so every value maps to 0
    // instead.
    if (extent <= 0.0f) return 0;
    const float t = (static_cast<float>(v) / 65535.0f - origin) / extent;
    // Written as !(t >= 0) so a NaN also maps to 0. With the portrait rect, v = 1000 gives t < 0
    // and becomes 0, while v = 64000 gives t ≈ 2.0 and is clamped to 65535.
    if (!(t >= 0.0f)) return 0;
    // Adding 0.5 before truncation rounds to the nearest step.
    return static_cast<uint16_t>(std::min(t, 1.0f) * 65535.0f + 0.5f);
}

InputBatch RemapBatch(const InputBatch& batch, const NormalizedRect& content) {
    // Works on a copy; only each pointer's x and y change.
    InputBatch remapped = batch;
    for (InputSample& sample : remapped.samples) {
        for (PointerRecord& pointer : sample.pointers) {
            pointer.x = RemapThroughContentRect(pointer.x, content.x0, content.w);
            pointer.y = RemapThroughContentRect(pointer.y, content.y0, content.h);
        }
    }
    return remapped;
}

std::optional<FrameGeometry> QueryFrameGeometry(const DisplayLookups& lookups,
                                                const std::optional<Guid>& target) {
    if (!lookups.active_paths) return std::nullopt;
    const std::optional<DisplayPathRecord> path = FindDisplayPath(lookups.active_paths(), target);
    if (!path) return std::nullopt;
    FrameGeometry geometry;
    if (path->source) {
        // Negative sizes clamp to 0, and a path with no source leaves both at 0, which
        // `ComputeContentRect` turns into the identity.
        geometry.source_width = static_cast<uint32_t>(std::max(path->source->width, 0));
        geometry.source_height = static_cast<uint32_t>(std::max(path->source->height, 0));
    }
    geometry.frame_width = path->frame_width;
    geometry.frame_height = path->frame_height;
    geometry.scaling = path->scaling;
    geometry.content =
        ComputeContentRect(geometry.source_width, geometry.source_height, geometry.frame_width,
                           geometry.frame_height, geometry.scaling);
    return geometry;
}

TargetChoice ChooseInjectionRect(const DisplayLookups& lookups, const std::string& inject_display,
                                 const std::optional<Guid>& target, const char* label,
                                 bool verbose) {
    TargetChoice choice;
    // An empty name skips the forced rule entirely.
    if (!inject_display.empty()) {
        // The name comes from the settings file or the environment: shown as plain text.
        const std::string shown = SanitizeDeviceName(std::span(
            reinterpret_cast<const uint8_t*>(inject_display.data()), inject_display.size()));
        const std::optional<DisplayRect> forced =
            lookups.display_by_name ? lookups.display_by_name(inject_display) : std::nullopt;
        // Only a zero width rejects the named display; this rule leaves `own_target` false.
        if (forced && forced->width != 0) {
            choice.rect = *forced;
            if (verbose) {
                HostLog(
                    "[bridge] stylus[%s]: QUILLSPRING_INJECT_DISPLAY=%s forced @ (%d,%d) %dx%d\n",
                    label, shown.c_str(), forced->x, forced->y, forced->width, forced->height);
            }
            return choice;
        }
        if (verbose) {
            HostLog("[bridge] stylus[%s]: QUILLSPRING_INJECT_DISPLAY=%s not found; auto-picking\n",
                    label, shown.c_str());
        }
    }
    // Mirroring outranks the own display: input goes to the shared desktop source rather than the
    // virtual monitor's own rect.
    if (const std::optional<DisplayRect> mirrored = DuplicateSourceRect(lookups, target)) {
        choice.rect = *mirrored;
        choice.own_target = true;
        if (verbose) {
            HostLog("[bridge] stylus[%s]: DUPLICATE topology — arming to the clone SOURCE "
                    "(desktop) rect (%d,%d) %dx%d instead of our monitor's own rect\n",
                    label, mirrored->x, mirrored->y, mirrored->width, mirrored->height);
        }
        return choice;
    }
    if (target) {
        // Reached only with a container id. The first-virtual-display and virtual-screen rules
        // below leave `own_target` false.
        if (const std::optional<DisplayRect> own = OwnDisplayRect(lookups, *target)) {
            choice.rect = *own;
            choice.own_target = true;
            return choice;
        }
    }
    if (const std::optional<DisplayRect> first = FirstVirtualDisplayRect(lookups)) {
        choice.rect = *first;
        return choice;
    }
    // Last resort; with no `virtual_screen` callback the rect is a default-constructed
    // `DisplayRect`.
    choice.rect = lookups.virtual_screen ? lookups.virtual_screen() : DisplayRect{};
    if (verbose) {
        HostLog("[bridge] stylus[%s]: quillspring display rect not found; mapping to virtual "
                "screen\n",
                label);
    }
    return choice;
}

} // namespace quillspring
