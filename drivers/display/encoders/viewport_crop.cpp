/*
 * Turns a viewport, given as 16-bit fractions of the frame (0 to 65535), into a pixel source
 * rectangle, one axis at a time through CropAxis. ShowsWholeFrame decides when no crop is needed.
 * ComputeViewportCrop builds right and bottom as each axis's start plus size, and SourceCropFor
 * wraps the result as optional for the colour conversion.
 */
#include "drivers/display/encoders/viewport_crop.h"

#include <algorithm>

namespace quillspring {
namespace {

// One axis of the crop in pixels: where it begins and how long it is.
struct Span {
    int32_t start = 0;
    int32_t size = 0;
};

// One axis; single-precision arithmetic, as the encoders have always computed it.
Span CropAxis(uint16_t offset, uint16_t extent, uint32_t frameExtent) {
    const int32_t s = static_cast<int32_t>(frameExtent);
    const float scale = static_cast<float>(frameExtent);
    // Offset and extent are fractions of 65535; adding 0.5 before the truncating cast rounds to
    // the nearest pixel.
    int32_t start = static_cast<int32_t>(static_cast<float>(offset) / 65535.0f * scale + 0.5f);
    start &= ~1;
    int32_t size = static_cast<int32_t>(static_cast<float>(extent) / 65535.0f * scale + 0.5f);
    size = std::max(size, std::min(s, 16));
    // Rounds an odd size up to even, for example 17 to 18; on an axis narrower than 16 pixels the
    // minimum above is the whole extent.
    size = (size + 1) & ~1;
    size = std::min(size, s);
    // Example on a 1920-pixel axis: offset 65535 and extent 0 give start 1920 (1920.5 truncated)
    // and size 16; 1920 + 16 runs past the edge, so start moves back to 1904.
    if (start + size > s) start = (s - size) & ~1;
    start = std::max(start, 0);
    return {start, size};
}

} // namespace

bool ShowsWholeFrame(const Viewport& viewport) {
    return viewport == kFullViewport || viewport.w == 0 || viewport.h == 0;
}

CropRect ComputeViewportCrop(const Viewport& viewport, uint32_t width, uint32_t height) {
    // A zero width or height skips the crop and returns the frame's own extent.
    if (ShowsWholeFrame(viewport) || width == 0 || height == 0) {
        return {0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    }
    const Span x = CropAxis(viewport.x, viewport.w, width);
    const Span y = CropAxis(viewport.y, viewport.h, height);
    return {x.start, y.start, x.start + x.size, y.start + y.size};
}

std::optional<CropRect> SourceCropFor(const Viewport& viewport, uint32_t width, uint32_t height) {
    // Only a whole-frame viewport gives nothing; a zero-sized frame with a partial viewport still
    // gets a rectangle, the frame's own extent.
    if (ShowsWholeFrame(viewport)) return std::nullopt;
    return ComputeViewportCrop(viewport, width, height);
}

} // namespace quillspring
