/*
 * Table-driven tests of the pure functions declared in ui_kit.h: colour blending, the palettes,
 * MulDiv rounding and DPI scaling, rectangle bounds, string ids, window centring, text bands, icon
 * placement and dialog-button looks. Each case states its inputs and the exact result, so a change
 * to any rounding or ordering rule shows up as a failing row.
 */
#include "host/windows/ui_kit.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

// Blending truncates each channel on its own; the first row is 255 * 22 / 100 = 56.1, kept as 56.
TEST(UiKitColors, BlendTruncatesEachChannel) {
    struct Case {
        ColorRef a, b;
        int percent;
        ColorRef expected;
    };
    constexpr Case cases[] = {
        {kWhite, MakeColor(0, 0, 0), 22, MakeColor(56, 56, 56)}, // 56.1
        {kWhite, MakeColor(0, 0, 0), 0, MakeColor(0, 0, 0)},
        {MakeColor(10, 20, 30), MakeColor(200, 100, 0), 100, MakeColor(10, 20, 30)},
        // Channels stay apart: red 255*10/100=25, green (0*10+255*90)/100=229, blue 12.
        {MakeColor(255, 0, 128), MakeColor(0, 255, 0), 10, MakeColor(25, 229, 12)},
    };
    // The percent is streamed into the failure message so a failing row can be told apart.
    for (const Case& c : cases) {
        EXPECT_EQ(BlendColor(c.a, c.b, c.percent), c.expected) << c.percent;
    }
}

// The checks pin a few role colours in each palette, and that the light theme's text colour is the
// dark theme's surface colour.
TEST(UiKitColors, PalettesHoldTheirRoles) {
    const Palette dark = PaletteFor(true);
    const Palette light = PaletteFor(false);
    EXPECT_EQ(dark.background, MakeColor(0x15, 0x12, 0x18));
    EXPECT_EQ(dark.accent, MakeColor(0xd8, 0xb9, 0xff));
    EXPECT_EQ(dark.warning, MakeColor(0xff, 0xc1, 0x07));
    EXPECT_EQ(light.background, MakeColor(0xfc, 0xf4, 0xfc));
    EXPECT_EQ(light.text, dark.surface);
    EXPECT_EQ(light.ok, MakeColor(0x0e, 0x8f, 0x80));
}

// The rows cover every sign combination and both failure paths. 1 * 3 / 2 = 1.5 rounds to 2 and
// -1.5 to -2; 7 * 120 / 96 = 8.75 gives 9. A divisor of 0, INT32_MAX * 2 overflowing, and an exact
// INT32_MIN all return -1.
TEST(UiKitDpi, MulDivRoundsHalfAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    constexpr Case cases[] = {
        {440, 144, 96, 660}, {300, 96, 144, 200},   {-10, 96, 144, -7},    {1, 3, 2, 2},
        {-1, 3, 2, -2},      {1, -3, 2, -2},        {1, 3, -2, -2},        {-1, -3, -2, -2},
        {5, 1, 0, -1},       {INT32_MAX, 2, 1, -1}, {INT32_MIN, 1, 1, -1}, {7, 120, 96, 9},
    };
    // The three operands are streamed as a * b / c so the failing row is readable.
    for (const Case& c : cases) {
        EXPECT_EQ(MulDivRounded(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
    }
}

// Each row is converted both ways and must round-trip. At 120 DPI 13 logical is 16.25, giving 16,
// and 16 device is 12.8, giving 13 again. At 144 DPI 13 logical is 19.5, rounded away from zero to
// 20.
TEST(UiKitDpi, ScalesAtTheCommonDpis) {
    struct Case {
        int dpi, logical, device;
    };
    constexpr Case cases[] = {{96, 440, 440}, {120, 440, 550}, {144, 440, 660}, {192, 440, 880},
                              {120, 13, 16},  {144, 13, 20},   {192, 13, 26}};
    for (const Case& c : cases) {
        EXPECT_EQ(LogicalToDevice(c.logical, c.dpi), c.device) << c.dpi;
        EXPECT_EQ(DeviceToLogical(c.device, c.dpi), c.logical) << c.dpi;
    }
    // 660 x 600 device pixels at 144 DPI are 440 x 400 logical, and each edge gets one pixel more.
    EXPECT_EQ(PaintLogicalRect(660, 600, 144), (UiRect{0, 0, 441, 401}));
    // 551 * 96 / 120 = 440.8 rounds to 441 and 101 gives 80.8, so 81; adding one to each gives 442
    // and 82.
    EXPECT_EQ(PaintLogicalRect(551, 101, 120), (UiRect{0, 0, 442, 82}));
}

// Right and bottom are outside the rectangle, left and top inside; Inflated(3) moves every edge
// outward by 3.
TEST(UiKitLayout, RectanglesExcludeRightAndBottom) {
    constexpr UiRect r{10, 20, 30, 40};
    EXPECT_TRUE(r.Contains(10, 20));
    EXPECT_TRUE(r.Contains(29, 39));
    EXPECT_FALSE(r.Contains(30, 25));
    EXPECT_FALSE(r.Contains(15, 40));
    EXPECT_FALSE(r.Contains(9, 25));
    EXPECT_EQ(r.Inflated(3), (UiRect{7, 17, 33, 43}));
}

// Only states 0 to 4 map to ids, as 200 + state or 220 + state when capitalised; 5 and -1 give no
// id.
TEST(UiKitLayout, BridgeStateIdsOnlyForKnownStates) {
    EXPECT_EQ(BridgeStateTextId(0, false), 200u);
    EXPECT_EQ(BridgeStateTextId(4, false), 204u);
    EXPECT_EQ(BridgeStateTextId(2, true), 222u);
    EXPECT_EQ(BridgeStateTextId(5, false), std::nullopt);
    EXPECT_EQ(BridgeStateTextId(-1, true), std::nullopt);
}

// On 1280 x 984, a 446 x 401 window starts at (1280 - 446) / 2 = 417 and (984 - 401) / 2 = 291.5,
// truncated to 291.
TEST(UiKitLayout, WindowsCentreOnTheWorkAreaAndStayInside) {
    constexpr UiRect work{0, 0, 1280, 984};
    EXPECT_EQ(CenteredWindowOrigin(work, 446, 401), (UiPoint{417, 291}));
    // Larger than the work area: its top-left corner is the work area's.
    EXPECT_EQ(CenteredWindowOrigin(work, 1400, 1200), (UiPoint{0, 0}));
    // A second monitor starts at x 1280: the 2000-pixel width would start at 1240, so it is held
    // at 1280, and y is 40 + (1080 - 100) / 2 = 530.
    constexpr UiRect second{1280, 40, 3200, 1120};
    EXPECT_EQ(CenteredWindowOrigin(second, 2000, 100), (UiPoint{1280, 530}));
}

// The rectangle is 40 tall: 16 starts 12 below its top (72 to 88) and 15 starts at 72 + 25 / 2
// truncated, so 72 to 87. A 90-pixel text is clamped to the whole rectangle.
TEST(UiKitLayout, WrappedTextBandCentresOrStartsAtTheTop) {
    constexpr UiRect rect{28, 60, 412, 100};
    EXPECT_EQ(WrappedTextBand(rect, 16), (UiRect{28, 72, 412, 88}));
    EXPECT_EQ(WrappedTextBand(rect, 15), (UiRect{28, 72, 412, 87}));
    EXPECT_EQ(WrappedTextBand(rect, 90), rect);
}

// At 1.5 the values just scale: 15, 30 and 24. At 1.25 with a move of (4, 8), 17.75 rounds to 18,
// 34.25 to 34 and 25 stays 25; at scale 1 nothing changes.
TEST(UiKitLayout, IconsLandOnWholeDevicePixels) {
    EXPECT_EQ(IconDevicePlacement(10, 20, 16, 1.5f, 1.5f, 0, 0), (IconPlacement{15, 30, 24}));
    EXPECT_EQ(IconDevicePlacement(11, 21, 20, 1.25f, 1.25f, 4, 8), (IconPlacement{18, 34, 25}));
    EXPECT_EQ(IconDevicePlacement(3, 3, 16, 1.0f, 1.0f, 0, 0), (IconPlacement{3, 3, 16}));
}

// The rows cover primary and secondary buttons in both themes and the precedence of pressed over
// hovered. A focused button gets a ring, and a primary button's border repeats its fill. The label
// is the dark background on dark primaries, white on light ones, and the text colour on secondary
// buttons.
TEST(UiKitButtons, LookFollowsRoleStateAndTheme) {
    const Palette dark = PaletteFor(true);
    const Palette light = PaletteFor(false);
    struct Case {
        const char* what;
        bool dark;
        ButtonState state;
        ButtonLook expected;
    };
    const Case cases[] = {
        {"primary idle, dark",
         true,
         {true, false, false, false},
         {false, dark.accent, dark.accent, dark.background}},
        {"primary focused, light",
         false,
         {true, true, false, false},
         {true, light.accent, light.accent, kWhite}},
        {"primary pressed wins over hover",
         true,
         {true, false, true, true},
         {false, BlendColor(dark.text, dark.accent, 22), BlendColor(dark.text, dark.accent, 22),
          dark.background}},
        {"primary hovered",
         false,
         {true, false, true, false},
         {false, BlendColor(light.text, light.accent, 12), BlendColor(light.text, light.accent, 12),
          kWhite}},
        {"secondary idle",
         false,
         {false, false, false, false},
         {false, light.surface, light.border, light.text}},
        {"secondary hovered",
         true,
         {false, false, true, false},
         {false, BlendColor(dark.accent, dark.surface, 10), dark.border, dark.text}},
        {"secondary pressed and focused",
         true,
         {false, true, false, true},
         {true, BlendColor(dark.text, dark.surface, 10), dark.border, dark.text}},
    };
    // Each field is compared on its own and tagged with the row's description, so a failure names
    // both the row and the field.
    for (const Case& c : cases) {
        const ButtonLook look = DialogButtonLook(c.dark ? dark : light, c.dark, c.state);
        EXPECT_EQ(look.ring, c.expected.ring) << c.what;
        EXPECT_EQ(look.fill, c.expected.fill) << c.what;
        EXPECT_EQ(look.border, c.expected.border) << c.what;
        EXPECT_EQ(look.label, c.expected.label) << c.what;
    }
}

} // namespace
} // namespace quillspring
