/*
 * Computes the settings window's rectangle in a monitor's work area. The unscaled size is centred
 * but held at the area's top-left corner. The scaled size is capped to the area and centred.
 */
#include "host/settings_window/window_layout.h"

#include <algorithm>
#include <cstdint>

namespace quillspring {
namespace {

int Scale(int value, int dpi) {
    // Rounds to nearest at 96 DPI in 64 bits: 940 at 144 gives (135360 + 48) / 96 = 1410.
    return static_cast<int>((static_cast<int64_t>(value) * dpi + 48) / 96);
}

} // namespace

LayoutRect InitialSettingsWindowRect(const LayoutRect& work_area) {
    const int x =
        std::max(work_area.left, work_area.left + (work_area.Width() - kSettingsWindowWidth) / 2);
    const int y =
        std::max(work_area.top, work_area.top + (work_area.Height() - kSettingsWindowHeight) / 2);
    return {x, y, x + kSettingsWindowWidth, y + kSettingsWindowHeight};
}

LayoutRect ScaledSettingsWindowRect(const LayoutRect& work_area, int dpi) {
    // A zero or negative DPI falls back to 96, which gives the logical size.
    if (dpi <= 0) dpi = 96;
    const int width = std::min(Scale(kSettingsWindowWidth, dpi), work_area.Width());
    const int height = std::min(Scale(kSettingsWindowHeight, dpi), work_area.Height());
    const int x = work_area.left + (work_area.Width() - width) / 2;
    const int y = work_area.top + (work_area.Height() - height) / 2;
    return {x, y, x + width, y + height};
}

} // namespace quillspring
