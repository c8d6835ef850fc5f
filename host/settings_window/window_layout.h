// Where the settings window opens and how large it is: rectangle maths only, so that it is tested
// natively. Rectangles are left, top, right, bottom in device pixels.
#pragma once

namespace quillspring {

struct LayoutRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const LayoutRect&) const = default;
};

inline constexpr int kSettingsWindowWidth = 940; // logical pixels at 96 DPI
inline constexpr int kSettingsWindowHeight = 660;

// The logical size centred in the work area, never above or left of its top-left corner.
LayoutRect InitialSettingsWindowRect(const LayoutRect& work_area);
// The size at the window's DPI, capped to the work area, centred in it.
LayoutRect ScaledSettingsWindowRect(const LayoutRect& work_area, int dpi);

} // namespace quillspring
