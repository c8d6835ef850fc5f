/*
 * Tests for the GDI drawing kit that check real pixels and real registry reads rather than mocks.
 * A PixelCanvas gives a DIB whose bytes can be read straight after GDI draws into it, and the card
 * test runs PaintIntoDc at 96 and 144 DPI, checking the fill, the rounded corner, the blended edge
 * and the empty-rectangle no-op. RedirectedCurrentUser points HKCU at a scratch key so the theme
 * test can write AppsUseLightTheme without touching the real user's settings, while a recording
 * DWM function captures what ApplyDarkTitleBar would set.
 */
#include "host/windows/ui_kit_win.h"

#include <gtest/gtest.h>
#include <vector>

namespace quillspring {
namespace {

// A 32-bit top-down DIB section to paint into and read back.
class PixelCanvas {
public:
    // The DIB is created, and its bitmap selected, in the constructor so the DC is ready before
    // any drawing; the destructor undoes this in reverse order.
    PixelCanvas(int width, int height) : width_(width) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        // A negative height makes the DIB top-down, so row y starts at y * width and At needs no
        // flip.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        previous_ = SelectObject(dc_, bitmap_);
    }
    ~PixelCanvas() {
        SelectObject(dc_, previous_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    HDC Dc() const { return dc_; }
    ColorRef At(int x, int y) const {
        // GDI may batch drawing calls, so flushing first makes sure the bits hold everything drawn
        // before they are read.
        GdiFlush();
        const uint32_t bgrx = static_cast<const uint32_t*>(bits_)[y * width_ + x];
        // Each 32-bit pixel holds blue in the low byte, then green, then red, so red is bits 16 to
        // 23.
        return MakeColor((bgrx >> 16) & 0xff, (bgrx >> 8) & 0xff, bgrx & 0xff);
    }

private:
    int width_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
};

// True when each channel of c lies between the same channels of a and b, inclusive and in either
// order; it is used to accept an anti-aliased edge colour.
bool Between(ColorRef c, ColorRef a, ColorRef b) {
    const auto inside = [](int v, int x, int y) {
        return v >= std::min(x, y) && v <= std::max(x, y);
    };
    return inside(RedOf(c), RedOf(a), RedOf(b)) && inside(GreenOf(c), GreenOf(a), GreenOf(b)) &&
           inside(BlueOf(c), BlueOf(a), BlueOf(b));
}

TEST(UiKitWin, MulDivTwinAgreesWithWindows) {
    // The values include zero, negatives and INT_MAX, and the divisors include negative and odd
    // ones, so every sign and rounding case is compared against Windows' MulDiv.
    const int values[] = {0, 1, -1, 7, -7, 13, 300, -10, 440, 12345, -99999, 2147483647};
    const int divisors[] = {96, 120, 144, 192, 2, -2, 3};
    for (int a : values) {
        for (int b : {96, 120, 144, 192, 3, -3}) {
            for (int c : divisors) {
                EXPECT_EQ(MulDivRounded(a, b, c), MulDiv(a, b, c)) << a << "*" << b << "/" << c;
            }
        }
    }
}

// Paints a card through the buffered scaffold at each DPI and reads its pixels back.
class UiKitPaint : public ::testing::TestWithParam<int> {};

TEST_P(UiKitPaint, RoundedCardIsFilledInsideAndBlendedAtTheEdge) {
    const int dpi = GetParam();
    const int side = LogicalToDevice(100, dpi);
    PixelCanvas canvas(side, side);
    const ColorRef outside = MakeColor(0, 0, 0);
    const ColorRef fill = MakeColor(255, 255, 255);
    const ColorRef border = MakeColor(200, 0, 0);
    UiRect seen{};
    int paint_dpi = 0;
    PaintIntoDc(canvas.Dc(), side, side, dpi, [&](HDC dc, const UiRect& logical) {
        seen = logical;
        paint_dpi = CurrentPaintDpi();
        std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> back(
            CreateSolidBrush(outside));
        const RECT all = ToRect(logical);
        FillRect(dc, &all, back.get());
        // Point (11, 11) is inside this rectangle but about 12.7 pixels from the corner arc's
        // centre at (20, 20), which is more than the radius of 10, so it must stay the outside
        // colour.
        FillRoundedRect(dc, UiRect{10, 10, 90, 90}, 10, fill, border, outside);
        // Its width is 50 - 50 = 0, so nothing is drawn and the point (50, 55) under it keeps the
        // first card's fill.
        FillRoundedRect(dc, UiRect{50, 50, 50, 60}, 10, border, border, border); // empty: no-op
    });
    EXPECT_EQ(paint_dpi, dpi);
    EXPECT_EQ(seen, (UiRect{0, 0, 101, 101}));
    const auto px = [dpi](int logical) { return LogicalToDevice(logical, dpi); };
    EXPECT_EQ(canvas.At(px(50), px(50)), fill);
    EXPECT_EQ(canvas.At(px(5), px(5)), outside);
    EXPECT_EQ(canvas.At(px(11), px(11)), outside) << "corner stays outside the rounding";
    // Logical x = 10 is the card's left border column, so its colour comes from the shrunken
    // supersampled drawing and must lie between the border and outside colours, or equal the
    // border.
    const ColorRef edge = canvas.At(px(10), px(50));
    EXPECT_NE(edge, fill);
    EXPECT_TRUE(Between(edge, border, outside) || edge == border);
    EXPECT_EQ(canvas.At(px(50), px(55)), fill) << "an empty rectangle draws nothing";
}

INSTANTIATE_TEST_SUITE_P(Dpis, UiKitPaint, ::testing::Values(96, 144));

// HKCU redirected to a scratch key for the length of a test.
class RedirectedCurrentUser {
public:
    RedirectedCurrentUser() {
        // Any scratch key left over from an earlier run is removed first, so a missing
        // AppsUseLightTheme really is missing.
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
        RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &scratch_, nullptr);
        // From here on, this process's reads and writes of HKEY_CURRENT_USER go to the scratch
        // key.
        RegOverridePredefKey(HKEY_CURRENT_USER, scratch_);
    }
    ~RedirectedCurrentUser() {
        // The override is dropped before the scratch tree is deleted, so the deletion goes through
        // the real HKCU.
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        RegCloseKey(scratch_);
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
    }
    void SetLightTheme(DWORD value) {
        // Written through the redirected HKCU, so the Personalize path is created under the
        // scratch key.
        RegSetKeyValueW(HKEY_CURRENT_USER,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                        L"AppsUseLightTheme", REG_DWORD, &value, sizeof value);
    }

private:
    static constexpr wchar_t kScratch[] = L"Software\\QuillSpringTests\\UiKitHkcu";
    HKEY scratch_ = nullptr;
};

TEST(UiKitWin, DarkTitleBarFollowsTheAppsTheme) {
    RedirectedCurrentUser hkcu;
    struct Call {
        DWORD attribute;
        BOOL value;
        DWORD size;
    };
    std::vector<Call> calls;
    const DwmSetAttributeFunction record = [&](HWND, DWORD attribute, const void* value,
                                               DWORD size) {
        calls.push_back({attribute, *static_cast<const BOOL*>(value), size});
        // The failure is returned on purpose: ApplyDarkTitleBar must still make each call and must
        // not throw.
        return E_FAIL; // failures are ignored
    };
    // With no value present the theme reads light, so the first recorded call must carry FALSE.
    EXPECT_FALSE(IsAppsDarkTheme()) << "a missing value reads light";
    ApplyDarkTitleBar(nullptr, IsAppsDarkTheme(), record);
    hkcu.SetLightTheme(0);
    EXPECT_TRUE(IsAppsDarkTheme());
    ApplyDarkTitleBar(nullptr, IsAppsDarkTheme(), record);
    EXPECT_EQ(ThemePalette().background, PaletteFor(true).background);
    hkcu.SetLightTheme(1);
    ApplyDarkTitleBar(nullptr, IsAppsDarkTheme(), record);
    ASSERT_EQ(calls.size(), 3u);
    // 20 is kDwmUseImmersiveDarkMode, sent with a BOOL-sized value.
    EXPECT_EQ(calls[0].attribute, 20u);
    EXPECT_EQ(calls[0].size, sizeof(BOOL));
    EXPECT_EQ(calls[0].value, FALSE);
    EXPECT_EQ(calls[1].value, TRUE);
    EXPECT_EQ(calls[2].value, FALSE);
}

TEST(UiKitWin, ThemeChangeMessageIsImmersiveColorSetOnly) {
    EXPECT_TRUE(
        IsThemeChangeMessage(WM_SETTINGCHANGE, reinterpret_cast<LPARAM>(L"ImmersiveColorSet")));
    EXPECT_FALSE(IsThemeChangeMessage(WM_SETTINGCHANGE, reinterpret_cast<LPARAM>(L"Policy")));
    EXPECT_FALSE(IsThemeChangeMessage(WM_SETTINGCHANGE, 0));
    // WM_SETTINGCHANGE equals WM_WININICHANGE, so adding one gives a different message that must
    // be rejected even with the matching string.
    EXPECT_FALSE(
        IsThemeChangeMessage(WM_WININICHANGE + 1, reinterpret_cast<LPARAM>(L"ImmersiveColorSet")));
}

} // namespace
} // namespace quillspring
