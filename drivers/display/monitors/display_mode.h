// A display mode as devices ask for it and monitors offer it: a size in pixels and a refresh rate.
#pragma once

#include <cstdint>

namespace quillspring {

struct DisplayMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshHz = 0;

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// A portrait mode is taller than wide; a square or unknown (0x0) mode counts as landscape.
inline bool IsPortrait(uint32_t width, uint32_t height) {
    return width < height;
}
inline bool IsPortrait(const DisplayMode& mode) {
    return IsPortrait(mode.width, mode.height);
}
inline const char* OrientationName(uint32_t width, uint32_t height) {
    return IsPortrait(width, height) ? "portrait" : "landscape";
}

} // namespace quillspring
