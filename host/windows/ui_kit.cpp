/*
 * Pure arithmetic behind the small windows' look: the two palettes, per-channel blending,
 * MulDiv-style DPI rounding, and the layout and button-state rules. Nothing here calls Windows, so
 * each function can be checked directly with plain numbers.
 */
#include "host/windows/ui_kit.h"

#include <algorithm>
#include <cstdint>

namespace quillspring {

// The eight colours in each list follow the field order of Palette: background, surface, border,
// text, muted, accent, ok, warning.
Palette PaletteFor(bool dark) {
    if (dark) {
        return {MakeColor(0x15, 0x12, 0x18), MakeColor(0x1f, 0x1c, 0x22),
                MakeColor(0x32, 0x2c, 0x39), MakeColor(0xf6, 0xee, 0xf6),
                MakeColor(0xa6, 0x9d, 0xae), MakeColor(0xd8, 0xb9, 0xff),
                MakeColor(0x14, 0xb8, 0xa6), MakeColor(0xff, 0xc1, 0x07)};
    }
    return {MakeColor(0xfc, 0xf4, 0xfc), MakeColor(0xff, 0xff, 0xff), MakeColor(0xe7, 0xdc, 0xee),
            MakeColor(0x1f, 0x1c, 0x22), MakeColor(0x6d, 0x65, 0x74), MakeColor(0x78, 0x3c, 0xc4),
            MakeColor(0x0e, 0x8f, 0x80), MakeColor(0xa0, 0x68, 0x00)};
}

ColorRef BlendColor(ColorRef a, ColorRef b, int percent) {
    const auto mix = [percent](int x, int y) {
        // Integer division truncates, so 255 at 22 percent over 0 gives 5610 / 100 = 56.
        return static_cast<uint8_t>((x * percent + y * (100 - percent)) / 100);
    };
    return MakeColor(mix(RedOf(a), RedOf(b)), mix(GreenOf(a), GreenOf(b)),
                     mix(BlueOf(a), BlueOf(b)));
}

int MulDivRounded(int a, int b, int c) {
    if (c == 0) return -1;
    int64_t multiplicand = a;
    int64_t divisor = c;
    // A negative divisor moves its sign onto the multiplicand, so the rounding below depends only
    // on the product's sign: 1 * 3 / -2 becomes -3 / 2, then (-3 - 1) / 2 = -2.
    if (divisor < 0) {
        multiplicand = -multiplicand;
        divisor = -divisor;
    }
    const int64_t product = multiplicand * b;
    const int64_t result =
        product >= 0 ? (product + divisor / 2) / divisor : (product - divisor / 2) / divisor;
    // The lower bound is -INT32_MAX, so a result of exactly INT32_MIN also reports -1.
    if (result > INT32_MAX || result < -INT32_MAX) return -1;
    return static_cast<int>(result);
}

std::optional<uint32_t> BridgeStateTextId(int state, bool capitalised) {
    if (state < 0 || state > 4) return std::nullopt;
    return static_cast<uint32_t>((capitalised ? 220 : 200) + state);
}

UiPoint CenteredWindowOrigin(const UiRect& work, int outer_width, int outer_height) {
    // std::max keeps an oversized window at the work area's edge: 1400 wide on a 1280-wide area
    // would start at -60 and starts at left instead.
    return {std::max(work.left, work.left + (work.Width() - outer_width) / 2),
            std::max(work.top, work.top + (work.Height() - outer_height) / 2)};
}

UiRect PaintLogicalRect(int device_width, int device_height, int dpi) {
    // The extra logical pixel keeps the scaled painting from falling short of the last device
    // pixel: 549 device pixels at 120 DPI round to 439 logical, which scale back to only 548.75.
    return {0, 0, DeviceToLogical(device_width, dpi) + 1, DeviceToLogical(device_height, dpi) + 1};
}

UiRect WrappedTextBand(const UiRect& rect, int text_height) {
    // The height is clamped to 0 and the rectangle's height, so a taller text gets the whole
    // rectangle and starts at its top.
    const int height = std::clamp(text_height, 0, std::max(0, rect.Height()));
    const int top = rect.top + (rect.Height() - height) / 2;
    return {rect.left, top, rect.right, top + height};
}

IconPlacement IconDevicePlacement(int x, int y, int size, float scale_x, float scale_y, float dx,
                                  float dy) {
    // Adding 0.5 before truncating rounds to the nearest pixel for non-negative results: 11 * 1.25
    // + 4 = 17.75 becomes 18.
    return {static_cast<int>(static_cast<float>(x) * scale_x + dx + 0.5f),
            static_cast<int>(static_cast<float>(y) * scale_y + dy + 0.5f),
            static_cast<int>(static_cast<float>(size) * scale_x + 0.5f)};
}

ButtonLook DialogButtonLook(const Palette& palette, bool dark, ButtonState state) {
    ButtonLook look;
    look.ring = state.focused;
    const ColorRef base = state.primary ? palette.accent : palette.surface;
    // Pressed is tested before hovered, so a pressed button that is also hovered takes the pressed
    // fill.
    if (state.pressed) {
        look.fill = BlendColor(palette.text, base, state.primary ? 22 : 10);
    } else if (state.hovered) {
        look.fill = state.primary ? BlendColor(palette.text, base, 12)
                                  : BlendColor(palette.accent, base, 10);
    } else {
        look.fill = base;
    }
    // A primary button's border repeats its fill, so it shows no separate edge.
    look.border = state.primary ? look.fill : palette.border;
    if (state.primary) {
        look.label = dark ? palette.background : kWhite;
    } else {
        look.label = palette.text;
    }
    return look;
}

} // namespace quillspring
