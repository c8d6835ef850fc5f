// The part of a captured frame that a viewport shows. Both Media Foundation encoders scale this
// source rectangle to the whole encoded picture, so a device's viewport zooms into the monitor.
#pragma once

#include <cstdint>
#include <optional>

#include "common/stream_messages.h"

namespace quillspring {

struct CropRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    friend bool operator==(const CropRect&, const CropRect&) = default;
};

// True for the full viewport and for one with a zero width or height: the whole frame is encoded.
bool ShowsWholeFrame(const Viewport& viewport);

// The source rectangle for a frame of width x height. Even coordinates, at least 16 pixels (or the
// whole extent) on each axis, shifted back inside the frame when it would run past an edge.
CropRect ComputeViewportCrop(const Viewport& viewport, uint32_t width, uint32_t height);

// The rectangle the colour conversion crops to, or nothing when it converts the whole frame.
std::optional<CropRect> SourceCropFor(const Viewport& viewport, uint32_t width, uint32_t height);

} // namespace quillspring
