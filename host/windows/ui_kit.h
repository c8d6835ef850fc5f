// The small windows' look, as numbers: the two palettes, colour blending, 96-DPI logical pixels
// and their device-pixel twins, and the placement rules the windows and the tray menu share. Pure
// functions of their arguments, safe from any thread; ui_kit_win.h draws with them.
#pragma once

#include <cstdint>
#include <optional>

namespace quillspring {

// A colour as Windows stores it: 0x00bbggrr.
using ColorRef = uint32_t;

constexpr ColorRef MakeColor(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<ColorRef>(red) | (static_cast<ColorRef>(green) << 8) |
           (static_cast<ColorRef>(blue) << 16);
}
constexpr uint8_t RedOf(ColorRef c) {
    return static_cast<uint8_t>(c & 0xff);
}
constexpr uint8_t GreenOf(ColorRef c) {
    return static_cast<uint8_t>((c >> 8) & 0xff);
}
constexpr uint8_t BlueOf(ColorRef c) {
    return static_cast<uint8_t>((c >> 16) & 0xff);
}

inline constexpr ColorRef kWhite = MakeColor(0xff, 0xff, 0xff);
inline constexpr ColorRef kQrDark = MakeColor(0x15, 0x12, 0x18);

// The eight roles every painter picks from.
struct Palette {
    ColorRef background; // window fill, outside rounded corners, label of dark accent buttons
    ColorRef surface;    // cards, secondary buttons, the menu
    ColorRef border;     // card and secondary-button borders, separators
    ColorRef text;       // titles, body text on cards, code digits
    ColorRef muted;      // secondary text, captions, idle status
    ColorRef accent;     // primary buttons, focus rings, glyphs, links
    ColorRef ok;         // success marks, streaming status
    ColorRef warning;    // blocked or failed states, waiting status
};

Palette PaletteFor(bool dark);

// Per channel (a * percent + b * (100 - percent)) / 100, truncated: percent of a over b.
ColorRef BlendColor(ColorRef a, ColorRef b, int percent);

// Windows' MulDiv: a * b / c in 64 bits, rounded half away from zero; -1 when c is 0 or the result
// does not fit.
int MulDivRounded(int a, int b, int c);
inline int LogicalToDevice(int value, int dpi) {
    return MulDivRounded(value, dpi, 96);
}
inline int DeviceToLogical(int value, int dpi) {
    return MulDivRounded(value, 96, dpi);
}

// Right and bottom are exclusive.
struct UiRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    constexpr int Width() const { return right - left; }
    constexpr int Height() const { return bottom - top; }
    constexpr bool Contains(int x, int y) const {
        return left <= x && x < right && top <= y && y < bottom;
    }
    constexpr UiRect Inflated(int by) const {
        return {left - by, top - by, right + by, bottom + by};
    }
    friend constexpr bool operator==(const UiRect&, const UiRect&) = default;
};

struct UiPoint {
    int x = 0;
    int y = 0;
    friend constexpr bool operator==(const UiPoint&, const UiPoint&) = default;
};

// The string id of a bridge state (0-4): 200 + state, or 220 + state capitalised; none otherwise.
std::optional<uint32_t> BridgeStateTextId(int state, bool capitalised);

// Where a window of the outer size goes on a work area: centred, never above or left of it.
UiPoint CenteredWindowOrigin(const UiRect& work, int outer_width, int outer_height);

// The logical rectangle a buffered paint hands its painter for a client of w x h device pixels.
UiRect PaintLogicalRect(int device_width, int device_height, int dpi);

// The band a word-wrapped text of the measured height is drawn in: centred vertically in the
// rectangle, no taller than it (so an overflowing text starts at its top).
UiRect WrappedTextBand(const UiRect& rect, int text_height);

// An icon's logical position and size under a scale-and-move world transform, in device pixels,
// so that it can be drawn unscaled.
struct IconPlacement {
    int x = 0;
    int y = 0;
    int size = 0;
    friend constexpr bool operator==(const IconPlacement&, const IconPlacement&) = default;
};
IconPlacement IconDevicePlacement(int x, int y, int size, float scale_x, float scale_y, float dx,
                                  float dy);

// The dialog-button look: a focus ring (when focused) and the button's fill, border and label.
struct ButtonLook {
    bool ring = false; // radius 11, background fill, accent border, 3 pixels outside
    ColorRef fill = 0;
    ColorRef border = 0;
    ColorRef label = 0;
};
struct ButtonState {
    bool primary = false;
    bool focused = false;
    bool hovered = false;
    bool pressed = false;
};
ButtonLook DialogButtonLook(const Palette& palette, bool dark, ButtonState state);

// The kit's fixed numbers (logical pixels at 96 DPI).
inline constexpr int kBaseDpi = 96;
inline constexpr int kButtonRadius = 8;
inline constexpr int kFocusRingRadius = 11;
inline constexpr int kFocusRingGap = 3;
inline constexpr int kCardRadius = 10;
inline constexpr int kButtonLabelHeight = 14;
inline constexpr int kBodyTextHeight = 13;
inline constexpr int kFontWeightNormal = 400;
inline constexpr int kFontWeightSemibold = 600;

} // namespace quillspring
