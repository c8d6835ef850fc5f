/*
 * Win32 drawing layer that turns the ui_kit numbers into GDI output and window behaviour: theme
 * detection from the registry, fonts, rounded fills, text, icons and window sizing per DPI.
 * PaintBuffered takes a WM_PAINT into PaintIntoDc, which paints into an offscreen bitmap. There it
 * records the paint DPI for the thread, and a world transform of dpi / 96 lets the painter draw
 * cards, buttons and text in 96-DPI logical units before the bitmap is copied to the window.
 * Shared state is a once-probed font flag, a mutex-guarded icon cache that lives for the whole
 * process, and the thread-local paint DPI. HandleSmallWindowMessage and RegisterSmallWindowClass
 * give every small window the same erase, theme-change and DPI-change handling.
 */
#include "host/windows/ui_kit_win.h"

#include <dwmapi.h>

#include <atomic>
#include <map>
#include <mutex>

#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

// Resource id of the application icon in the executable's own resources, loaded by LoadAppIcon.
constexpr int kAppIconResource = 101;
// Registry key under HKEY_CURRENT_USER that IsAppsDarkTheme reads the AppsUseLightTheme value
// from.
constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// -1 not probed yet, 0 absent, 1 present. Two threads probing at once find the same answer.
std::atomic<int> g_variable_font_present{-1};
// Starts at 96 on every thread. PaintIntoDc sets it before calling its painter, so drawing code on
// the same thread can read the DPI with CurrentPaintDpi.
thread_local int t_paint_dpi = kBaseDpi;

// Called once for each matching font: it sets the bool passed through the LPARAM and returns 0,
// which stops the enumeration after the first match.
int CALLBACK FontFamilyFoundProc(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
    *reinterpret_cast<bool*>(found) = true;
    return 0;
}

// Only the first call enumerates fonts; later calls return the stored answer.
bool VariableFontPresent() {
    int present = g_variable_font_present.load();
    if (present >= 0) return present == 1;
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    wcscpy_s(wanted.lfFaceName, L"Segoe UI Variable Text");
    bool found = false;
    // If no screen DC is available, found stays false and that answer is stored as absent, just
    // like a real miss.
    if (HDC screen = GetDC(nullptr)) {
        EnumFontFamiliesExW(screen, &wanted, FontFamilyFoundProc, reinterpret_cast<LPARAM>(&found),
                            0);
        ReleaseDC(nullptr, screen);
    }
    g_variable_font_present.store(found ? 1 : 0);
    return found;
}

// The negative height asks CreateFontW for a character height, leaving out internal leading, so
// height_px is the glyph height and not the cell height.
UniqueFont MakeFont(int height_px, int weight, bool underline, DWORD family, const wchar_t* face) {
    return UniqueFont(CreateFontW(-height_px, 0, 0, 0, weight, FALSE, underline ? TRUE : FALSE,
                                  FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                  CLEARTYPE_QUALITY, family, face));
}

// Selects an object into a DC and puts the previous one back when the scope ends. Each use
// declares it after the owner of the object, so the DC gives the object up before that owner
// deletes it.
struct SelectedObject {
    SelectedObject(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    ~SelectedObject() { SelectObject(dc_, previous_); }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// Callers must check dc, since CreateCompatibleDC can fail and leave it null; the destructor
// deletes only a DC that was created.
struct MemoryDc {
    explicit MemoryDc(HDC compatible_with) : dc(CreateCompatibleDC(compatible_with)) {}
    ~MemoryDc() {
        if (dc) DeleteDC(dc);
    }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    HDC dc;
};

} // namespace

// Only a successful read of exactly 0 means dark. A missing value or a failed read leaves the
// result false, so the light theme is used.
bool IsAppsDarkTheme() {
    DWORD value = 1;
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme",
                                        RRF_RT_REG_DWORD, nullptr, &value, &size);
    return status == ERROR_SUCCESS && value == 0;
}

Palette ThemePalette() {
    return PaletteFor(IsAppsDarkTheme());
}

// States outside 0 to 4 have no id and give an empty string.
std::wstring BridgeStateText(int state, bool capitalised) {
    const auto id = BridgeStateTextId(state, capitalised);
    return id ? LoadUiString(*id) : std::wstring();
}

// Any thread may ask, hence the mutex. A failed load is not cached, so it is tried again on the
// next call. Cached icons are never destroyed.
HICON LoadAppIcon(int size_px) {
    static std::mutex mutex;
    static std::map<int, HICON> cache; // icons live as long as the process
    std::lock_guard lock(mutex);
    if (const auto found = cache.find(size_px); found != cache.end()) return found->second;
    const HICON icon =
        static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kAppIconResource),
                                      IMAGE_ICON, size_px, size_px, 0));
    if (icon) cache.emplace(size_px, icon);
    return icon;
}

// Uses plain Segoe UI when the variable family is absent; otherwise display picks the Display face
// and the default picks Text.
UniqueFont CreateUiFont(int height_px, int weight, bool display) {
    const wchar_t* face = L"Segoe UI";
    if (VariableFontPresent()) {
        face = display ? L"Segoe UI Variable Display" : L"Segoe UI Variable Text";
    }
    return MakeFont(height_px, weight, false, DEFAULT_PITCH | FF_SWISS, face);
}

UniqueFont CreateGlyphFont(int height_px) {
    return MakeFont(height_px, kFontWeightNormal, false, DEFAULT_PITCH, L"Segoe MDL2 Assets");
}

// Always 13 px semibold Segoe UI, even when the variable font is installed.
UniqueFont CreateLinkFont(bool underlined) {
    return MakeFont(13, kFontWeightSemibold, underlined, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

RECT ToRect(const UiRect& rect) {
    return RECT{rect.left, rect.top, rect.right, rect.bottom};
}

// The brush is created for this one fill and deleted when the function returns.
void FillSolidRect(HDC dc, const UiRect& rect, ColorRef colour) {
    std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> brush(
        CreateSolidBrush(colour));
    const RECT r = ToRect(rect);
    FillRect(dc, &r, brush.get());
}

// The function takes ownership of the font and keeps it selected only while measuring. It returns
// the width in the DC's logical units, or 0 if the measurement fails, since size starts at zero.
int TextWidth(HDC dc, std::wstring_view text, UniqueFont font) {
    SelectedObject selected(dc, font.get());
    SIZE size{};
    GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// DT_NOPREFIX is always added, so an ampersand in the text is drawn as itself and not as an
// underline mark.
void DrawUiText(HDC dc, std::wstring_view text, const UiRect& rect, UniqueFont font,
                ColorRef colour, UINT format) {
    SelectedObject selected(dc, font.get());
    SetTextColor(dc, colour);
    RECT r = ToRect(rect);
    DrawTextW(dc, text.data(), static_cast<int>(text.size()), &r, format | DT_NOPREFIX);
}

// DT_CALCRECT with a zero-height rectangle of the full width measures how tall the wrapped text
// is. The text is then drawn in the band WrappedTextBand centres in rect: a 16-pixel text in a
// 40-pixel rectangle starts 12 pixels down.
void DrawWrappedTextCentered(HDC dc, std::wstring_view text, const UiRect& rect, UniqueFont font,
                             ColorRef colour) {
    RECT measured{rect.left, rect.top, rect.right, rect.top};
    {
        SelectedObject selected(dc, font.get());
        DrawTextW(dc, text.data(), static_cast<int>(text.size()), &measured,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    }
    const UiRect band = WrappedTextBand(rect, measured.bottom - measured.top);
    DrawUiText(dc, text, band, std::move(font), colour, DT_WORDBREAK | DT_END_ELLIPSIS);
}

// Measures on the screen DC with the 13 px body font, outside any paint transform. It returns
// minimum_px when the screen DC can't be obtained or when the text is shorter.
int MeasureTextHeight(std::wstring_view text, int width_px, int minimum_px) {
    HDC screen = GetDC(nullptr);
    if (!screen) return minimum_px;
    RECT r{0, 0, width_px, 0};
    {
        UniqueFont font = CreateUiFont(kBodyTextHeight, kFontWeightNormal, false);
        SelectedObject selected(screen, font.get());
        DrawTextW(screen, text.data(), static_cast<int>(text.size()), &r,
                  DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    }
    ReleaseDC(nullptr, screen);
    return std::max<int>(r.bottom - r.top, minimum_px);
}

// Draws the shape at four times the size into an offscreen bitmap, then shrinks it with
// halftoning, so the edges come out smoothed. The 4-pixel pen becomes one pixel after the shrink.
// RoundRect takes the corner ellipse's diameter, so radius times 2, times 4: a 100 x 30 button of
// radius 8 is drawn at 400 x 120 with 64-pixel ellipses. The corners outside the curve are filled
// with outside. An empty rectangle or a failed DC or bitmap draws nothing.
void FillRoundedRect(HDC dc, const UiRect& rect, int radius, ColorRef fill, ColorRef border,
                     ColorRef outside) {
    const int w = rect.Width();
    const int h = rect.Height();
    if (w <= 0 || h <= 0) return;
    MemoryDc memory(dc);
    if (!memory.dc) return;
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter> bitmap(
        CreateCompatibleBitmap(dc, 4 * w, 4 * h));
    if (!bitmap) return;
    SelectedObject selected_bitmap(memory.dc, bitmap.get());
    const RECT whole{0, 0, 4 * w, 4 * h};
    {
        std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> back(
            CreateSolidBrush(outside));
        FillRect(memory.dc, &whole, back.get());
    }
    std::unique_ptr<std::remove_pointer_t<HPEN>, GdiObjectDeleter> pen(
        CreatePen(PS_INSIDEFRAME, 4, border));
    std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> brush(CreateSolidBrush(fill));
    {
        SelectedObject selected_pen(memory.dc, pen.get());
        SelectedObject selected_brush(memory.dc, brush.get());
        RoundRect(memory.dc, 0, 0, 4 * w, 4 * h, 8 * radius, 8 * radius);
    }
    // HALFTONE averages the source pixels when shrinking, and it needs the brush origin set after
    // it; the DC's previous stretch mode is restored afterwards.
    const int previous_mode = SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchBlt(dc, rect.left, rect.top, w, h, memory.dc, 0, 0, 4 * w, 4 * h, SRCCOPY);
    SetStretchBltMode(dc, previous_mode);
}

// A one-pixel line, inset one pixel at each end, so it stops short of the card's side borders.
void DrawCardSeparator(HDC dc, const Palette& palette, const UiRect& rect, int y) {
    std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> brush(
        CreateSolidBrush(palette.border));
    const RECT line{rect.left + 1, y, rect.right - 1, y + 1};
    FillRect(dc, &line, brush.get());
}

// The card's corners are filled with the window background, so the rounded shape blends into the
// window.
void DrawCard(HDC dc, const Palette& palette, const UiRect& rect, int radius) {
    FillRoundedRect(dc, rect, radius, palette.surface, palette.border, palette.background);
}

// The ring is drawn first, 3 pixels larger on every side and filled with the background. The
// button drawn over it then leaves only a thin accent outline showing around it.
void DrawDialogButton(HDC dc, const Palette& palette, bool dark, const UiRect& rect,
                      std::wstring_view label, ButtonState state, bool end_ellipsis) {
    const ButtonLook look = DialogButtonLook(palette, dark, state);
    if (look.ring) {
        FillRoundedRect(dc, rect.Inflated(kFocusRingGap), kFocusRingRadius, palette.background,
                        palette.accent, palette.background);
    }
    FillRoundedRect(dc, rect, kButtonRadius, look.fill, look.border, palette.background);
    DrawUiText(dc, label, rect, CreateUiFont(kButtonLabelHeight, kFontWeightSemibold, false),
               look.label,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE | (end_ellipsis ? DT_END_ELLIPSIS : 0));
}

// Reads the current theme and sets it through DwmSetWindowAttribute; the overload below takes the
// setter as a parameter, and its result is ignored.
void ApplyDarkTitleBar(HWND window) {
    ApplyDarkTitleBar(window, IsAppsDarkTheme(),
                      [](HWND w, DWORD attribute, const void* value, DWORD size) {
                          return DwmSetWindowAttribute(w, attribute, value, size);
                      });
}

void ApplyDarkTitleBar(HWND window, bool dark, const DwmSetAttributeFunction& set_attribute) {
    const BOOL value = dark ? TRUE : FALSE;
    (void)set_attribute(window, kDwmUseImmersiveDarkMode, &value, sizeof value);
}

// A null window, or a 0 from GetDpiForWindow, falls back to 96.
int GetWindowDpi(HWND window) {
    if (!window) return kBaseDpi;
    const UINT dpi = GetDpiForWindow(window);
    return dpi == 0 ? kBaseDpi : static_cast<int>(dpi);
}

// The cast to short keeps the sign, so a point left of or above the client area, as on a monitor
// to the left, stays negative.
int LogicalXFromLParam(HWND window, LPARAM lparam) {
    return DeviceToLogical(static_cast<short>(LOWORD(lparam)), GetWindowDpi(window));
}

int LogicalYFromLParam(HWND window, LPARAM lparam) {
    return DeviceToLogical(static_cast<short>(HIWORD(lparam)), GetWindowDpi(window));
}

POINT LogicalPointFromDevice(HWND window, POINT point) {
    const int dpi = GetWindowDpi(window);
    return POINT{DeviceToLogical(point.x, dpi), DeviceToLogical(point.y, dpi)};
}

// SetWorldTransform only works in GM_ADVANCED. The scale of dpi / 96, for example 1.5 at 144 DPI,
// lets the painter use logical coordinates. The old mode is returned for EndDpiPaint.
int BeginDpiPaint(HDC dc, int dpi, int origin_x, int origin_y) {
    const int previous = SetGraphicsMode(dc, GM_ADVANCED);
    const float scale = static_cast<float>(dpi) / static_cast<float>(kBaseDpi);
    const XFORM transform{
        scale, 0.0f, 0.0f, scale, static_cast<float>(origin_x), static_cast<float>(origin_y)};
    SetWorldTransform(dc, &transform);
    return previous;
}

// The transform must be reset to identity first, because GDI won't leave advanced mode while a
// world transform is still set.
void EndDpiPaint(HDC dc, int previous_mode) {
    ModifyWorldTransform(dc, nullptr, MWT_IDENTITY);
    SetGraphicsMode(dc, previous_mode);
}

// Under a scaling transform GDI would stretch the icon. This works out its device position and
// size, draws it with the identity transform at that exact size, then restores the transform.
// Without advanced mode the icon is drawn as given.
void DrawIconForDpi(HDC dc, int x, int y, int size_px, HICON icon) {
    XFORM transform{};
    if (GetGraphicsMode(dc) == GM_ADVANCED && GetWorldTransform(dc, &transform)) {
        const IconPlacement at = IconDevicePlacement(x, y, size_px, transform.eM11, transform.eM22,
                                                     transform.eDx, transform.eDy);
        ModifyWorldTransform(dc, nullptr, MWT_IDENTITY);
        DrawIconEx(dc, at.x, at.y, icon, at.size, at.size, 0, nullptr, DI_NORMAL);
        SetWorldTransform(dc, &transform);
        return;
    }
    DrawIconEx(dc, x, y, icon, size_px, size_px, 0, nullptr, DI_NORMAL);
}

// The logical size is converted to device pixels at the window's DPI and grown by the frame for
// its styles. keep_place only resizes the window. Otherwise the window is centred on the work area
// of its monitor, or of the primary monitor when it is on none.
void SizeWindowForDpi(HWND window, int width_logical, int height_logical, bool keep_place) {
    DpiScope scope;
    const int dpi = GetWindowDpi(window);
    RECT outer{0, 0, LogicalToDevice(width_logical, dpi), LogicalToDevice(height_logical, dpi)};
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    AdjustWindowRectExForDpi(&outer, style, FALSE, ex_style, static_cast<UINT>(dpi));
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    if (keep_place) {
        SetWindowPos(window, nullptr, 0, 0, width, height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT& w = monitor.rcWork;
    const UiPoint at =
        CenteredWindowOrigin(UiRect{w.left, w.top, w.right, w.bottom}, width, height);
    SetWindowPos(window, nullptr, at.x, at.y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Used for WM_DPICHANGED: the window takes the system's suggested position and size, then repaints
// without erasing.
void ApplySuggestedRect(HWND window, const RECT& suggested) {
    SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(window, nullptr, FALSE);
}

// No window exists yet, so the sizes are not scaled for DPI. The frame is added at the system
// metric and the window is centred on the primary screen's full size, not its work area.
RECT InitialCenteredWindowRect(int width_logical, int height_logical, DWORD style, DWORD ex_style) {
    RECT outer{0, 0, width_logical, height_logical};
    AdjustWindowRectEx(&outer, style, FALSE, ex_style);
    const int width = outer.right - outer.left;
    const int height = outer.bottom - outer.top;
    const UiPoint at = CenteredWindowOrigin(
        UiRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}, width, height);
    return RECT{at.x, at.y, at.x + width, at.y + height};
}

int CurrentPaintDpi() {
    return t_paint_dpi;
}

void SetCurrentPaintDpi(int dpi) {
    t_paint_dpi = dpi;
}

// A zero-size client, or a failed DC or bitmap, paints nothing. The thread's paint DPI is set
// before the painter runs, and the finished bitmap is copied to the target in one BitBlt, so the
// window never shows a half-drawn frame.
void PaintIntoDc(HDC dc, int device_width, int device_height, int dpi, const UiPainter& painter) {
    if (device_width <= 0 || device_height <= 0) return;
    MemoryDc memory(dc);
    if (!memory.dc) return;
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDeleter> bitmap(
        CreateCompatibleBitmap(dc, device_width, device_height));
    if (!bitmap) return;
    SelectedObject selected(memory.dc, bitmap.get());
    SetCurrentPaintDpi(dpi);
    const int previous_mode = BeginDpiPaint(memory.dc, dpi, 0, 0);
    painter(memory.dc, PaintLogicalRect(device_width, device_height, dpi));
    EndDpiPaint(memory.dc, previous_mode);
    BitBlt(dc, 0, 0, device_width, device_height, memory.dc, 0, 0, SRCCOPY);
}

// Always repaints the whole client area, not just the update rectangle; BeginPaint and EndPaint
// stay paired.
void PaintBuffered(HWND window, const UiPainter& painter) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    if (!dc) return;
    RECT client{};
    GetClientRect(window, &client);
    PaintIntoDc(dc, client.right - client.left, client.bottom - client.top, GetWindowDpi(window),
                painter);
    EndPaint(window, &paint);
}

// A theme switch arrives as WM_SETTINGCHANGE whose lParam names "ImmersiveColorSet"; a null lParam
// is tested before the string is read.
bool IsThemeChangeMessage(UINT message, LPARAM lparam) {
    return message == WM_SETTINGCHANGE && lparam &&
           std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) == L"ImmersiveColorSet";
}

// Returns a result only for the messages it handles. WM_ERASEBKGND answers 1, so the buffered
// paint, which covers the whole client, is the only drawing and nothing flickers. Other setting
// changes are passed on.
std::optional<LRESULT> HandleSmallWindowMessage(HWND window, UINT message, LPARAM lparam) {
    switch (message) {
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTINGCHANGE:
        if (!IsThemeChangeMessage(message, lparam)) return std::nullopt;
        ApplyDarkTitleBar(window);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
    case WM_DPICHANGED:
        // For WM_DPICHANGED, lParam points to the suggested window rectangle.
        ApplySuggestedRect(window, *reinterpret_cast<const RECT*>(lparam));
        return 0;
    default:
        return std::nullopt;
    }
}

// Passes any message no handler took on to DefWindowProcW.
LRESULT HandledOrDefault(const std::optional<LRESULT>& handled, HWND window, UINT message,
                         WPARAM wparam, LPARAM lparam) {
    return handled ? *handled : DefWindowProcW(window, message, wparam, lparam);
}

// The class gets no background brush, in line with WM_ERASEBKGND being swallowed. A class that is
// already registered counts as success, so every window can call this.
bool RegisterSmallWindowClass(const wchar_t* class_name, WNDPROC procedure) {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = procedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    cls.lpszClassName = class_name;
    return RegisterClassExW(&cls) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

} // namespace quillspring
