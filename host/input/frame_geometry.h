// Where the device's picture lies inside the frame it streams, and where device input lands on the
// desktop. When Windows mirrors the virtual monitor into a frame of another shape it adds bars; the
// content rectangle undoes them. The target rules pick the desktop rectangle input maps onto.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/guid.h"
#include "host/display/display_lookup.h"
#include "host/input/pointer_frames.h"

namespace quillspring {

// Fractions of the streamed frame; the identity is {0, 0, 1, 1}.
struct NormalizedRect {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float w = 1.0f;
    float h = 1.0f;

    friend bool operator==(const NormalizedRect&, const NormalizedRect&) = default;
};

struct FrameGeometry {
    NormalizedRect content;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t frame_width = 0;
    uint32_t frame_height = 0;
    uint32_t scaling = 0;
};

// Checked on both sides, so a rectangle reaching past the frame is never taken as the identity.
bool IsIdentityRect(const NormalizedRect& rect);
NormalizedRect ComputeContentRect(uint32_t src_w, uint32_t src_h, uint32_t frame_w,
                                  uint32_t frame_h, uint32_t scaling);
uint16_t RemapThroughContentRect(uint16_t v, float origin, float extent);
// x and y of every pointer remapped through the content rectangle.
InputBatch RemapBatch(const InputBatch& batch, const NormalizedRect& content);
// The geometry of the session's display path (by container id, or the first virtual display).
std::optional<FrameGeometry> QueryFrameGeometry(const DisplayLookups& lookups,
                                                const std::optional<Guid>& target);

struct TargetChoice {
    InjectionRect rect;
    bool own_target = false;
};

// The first rule that yields a rectangle: the display named by injectDisplay, the mirrored desktop
// source, the session's own display, the first virtual display, the virtual screen. label and
// verbose are for the log lines.
TargetChoice ChooseInjectionRect(const DisplayLookups& lookups, const std::string& inject_display,
                                 const std::optional<Guid>& target, const char* label,
                                 bool verbose);

} // namespace quillspring
