// The small windows' drawing kit over GDI: the app theme, fonts, rounded shapes, text, the app
// icon, DPI scaling and the buffered paint every small window uses for WM_PAINT.
//
// Everything runs on the thread that owns the window being drawn. The paint DPI is per thread
// (the allow-device prompt paints on a LAN connection thread while the tray thread paints its
// own windows); the font-family probe is atomic; the icon cache is locked.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/windows/ui_kit.h"

namespace quillspring {

struct GdiObjectDeleter {
    void operator()(HGDIOBJ object) const {
        if (object) DeleteObject(object);
    }
};
using UniqueFont = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDeleter>;

// The user's apps theme: AppsUseLightTheme under HKCU ...\Themes\Personalize reads 0. Missing or
// unreadable counts as light.
bool IsAppsDarkTheme();
Palette ThemePalette();
// The text of a bridge state (0-4), lower case or capitalised; empty for any other value.
std::wstring BridgeStateText(int state, bool capitalised);
// Icon resource 101 at size x size pixels, cached per size; null when it cannot be loaded.
HICON LoadAppIcon(int size_px);

// "Segoe UI Variable Text"/"Display" when installed, else "Segoe UI"; heights in logical pixels.
UniqueFont CreateUiFont(int height_px, int weight, bool display);
UniqueFont CreateGlyphFont(int height_px);  // "Segoe MDL2 Assets", weight 400
UniqueFont CreateLinkFont(bool underlined); // "Segoe UI" 13, weight 600

RECT ToRect(const UiRect& rect);
// A plain rectangle of one colour, no border.
void FillSolidRect(HDC dc, const UiRect& rect, ColorRef colour);
// The width of one line of the text in the font, in the DC's units.
int TextWidth(HDC dc, std::wstring_view text, UniqueFont font);
// DrawTextW of the whole text with the format plus DT_NOPREFIX, then frees the font.
void DrawUiText(HDC dc, std::wstring_view text, const UiRect& rect, UniqueFont font,
                ColorRef colour, UINT format);
// Word-wrapped, centred vertically in the rectangle, cut with an ellipsis when it overflows.
void DrawWrappedTextCentered(HDC dc, std::wstring_view text, const UiRect& rect, UniqueFont font,
                             ColorRef colour);
// Height of the text wrapped at the width in the 13-pixel UI font (at 96 DPI), at least minimum.
int MeasureTextHeight(std::wstring_view text, int width_px, int minimum_px);

// A rounded rectangle with a 1-logical-pixel border, anti-aliased by drawing it four times as
// large and shrinking it. Draws nothing for an empty rectangle or when the bitmap cannot be made.
void FillRoundedRect(HDC dc, const UiRect& rect, int radius, ColorRef fill, ColorRef border,
                     ColorRef outside);
void DrawCardSeparator(HDC dc, const Palette& palette, const UiRect& rect, int y);
// Card look: radius 10 unless asked, surface fill, border colour, background outside.
void DrawCard(HDC dc, const Palette& palette, const UiRect& rect, int radius = kCardRadius);
// The dialog-button look, its label centred on one line.
void DrawDialogButton(HDC dc, const Palette& palette, bool dark, const UiRect& rect,
                      std::wstring_view label, ButtonState state, bool end_ellipsis = false);

// DWM's immersive-dark-mode attribute (not in mingw's dwmapi.h).
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;
using DwmSetAttributeFunction = std::function<HRESULT(HWND, DWORD, const void*, DWORD)>;
// Sets the dark title bar exactly when the apps theme is dark; failures are ignored.
void ApplyDarkTitleBar(HWND window);
void ApplyDarkTitleBar(HWND window, bool dark, const DwmSetAttributeFunction& set_attribute);

int GetWindowDpi(HWND window); // 96 for a null window or a zero answer
int LogicalXFromLParam(HWND window, LPARAM lparam);
int LogicalYFromLParam(HWND window, LPARAM lparam);
POINT LogicalPointFromDevice(HWND window, POINT point);

// Switches the DC to GM_ADVANCED and scales logical pixels by dpi / 96; returns the old mode.
int BeginDpiPaint(HDC dc, int dpi, int origin_x, int origin_y);
void EndDpiPaint(HDC dc, int previous_mode);
// Draws the icon at its own pixel size even under a scaling world transform.
void DrawIconForDpi(HDC dc, int x, int y, int size_px, HICON icon);

// Sizes the window for its DPI from a logical client size; centred on its monitor's work area
// unless keep_place.
void SizeWindowForDpi(HWND window, int width_logical, int height_logical, bool keep_place);
// The WM_DPICHANGED rule.
void ApplySuggestedRect(HWND window, const RECT& suggested);
// The outer rectangle of a logical client size centred on the primary screen at 96 DPI, for
// CreateWindowExW before the window knows its DPI.
RECT InitialCenteredWindowRect(int width_logical, int height_logical, DWORD style, DWORD ex_style);

// The DPI this thread's current paint scaffold draws at (96 outside one).
int CurrentPaintDpi();
void SetCurrentPaintDpi(int dpi);

using UiPainter = std::function<void(HDC dc, const UiRect& logical_client)>;
// The WM_PAINT scaffold: paints into a bitmap under the DPI transform, then copies it on screen.
void PaintBuffered(HWND window, const UiPainter& painter);
// The same drawing into a memory DC of the given device size (the scaffold's core; tests use it).
void PaintIntoDc(HDC dc, int device_width, int device_height, int dpi, const UiPainter& painter);

// True for WM_SETTINGCHANGE's "ImmersiveColorSet" (the apps theme changed).
bool IsThemeChangeMessage(UINT message, LPARAM lparam);

// What every small window answers alike: no background erase (the buffered paint covers it all),
// a new title bar and a repaint when the apps theme changes, the suggested rectangle on a DPI
// change. Nothing for any other message.
std::optional<LRESULT> HandleSmallWindowMessage(HWND window, UINT message, LPARAM lparam);

// A window procedure's answer: the handler's result when it handled the message, else
// DefWindowProcW's.
LRESULT HandledOrDefault(const std::optional<LRESULT>& handled, HWND window, UINT message,
                         WPARAM wparam, LPARAM lparam);

// What a window's source answers now; the type's empty value while the source is unset.
template <typename T> T ReadSource(const std::function<T()>& source) {
    return source ? source() : T{};
}

// Registers a small window's class (this module, the arrow cursor, no background brush); true
// when it is registered, also when it already was.
bool RegisterSmallWindowClass(const wchar_t* class_name, WNDPROC procedure);

} // namespace quillspring
