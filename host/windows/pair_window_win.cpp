/*
 * Runs the pair/connect window: one process-wide PairWindowState, a Win32 window and painting
 * driven by the portable layout. ShowPairWindow reads the address, builds the QR and measures the
 * wrapped texts. It then creates and sizes the window. WM_CREATE records the handle, starts a
 * one-second timer and seeds the countdown. Each tick re-reads the sources, repaints and may
 * close. Every close goes through ClosePairWindow, which offers the tray hint once before
 * destroying. WM_DESTROY clears the handle and the transient flags.
 */
#include "host/windows/pair_window_win.h"

#include <memory>
#include <optional>
#include <vector>

#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/pairing_qr.h"
#include "host/windows/pair_window_model.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

// Ids passed to LoadUiString for this window's texts.
enum PairString : uint32_t {
    kStrWifi = 105,
    kStrPairTitleBar = 1300,
    kStrPairTitle = 1301,
    kStrWifiBody = 1302,
    kStrThisPc = 1303,
    kStrNoAddress = 1304,
    kStrConnectTitleBar = 1308,
    kStrConnectTitle = 1309,
    kStrUsbCable = 1310,
    kStrUsbBody = 1311,
    kStrRecommended = 1312,
    kStrConnectSubtitle = 1313,
    kStrDone = 1314,
    kStrFooter = 1315,
    kStrTrayHint = 1216,
};

constexpr UINT_PTR kTickTimer = 1;
// A caption and system menu only, with no sizing border or minimize/maximize boxes. The
// tool-window style keeps it off the taskbar.
constexpr DWORD kStyle = WS_CAPTION | WS_SYSMENU;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW;
constexpr wchar_t kUsbGlyph[] = L"\xE88E";
constexpr wchar_t kWifiGlyph[] = L"\xE701";
constexpr wchar_t kWarningGlyph[] = L"\xE7BA";
constexpr wchar_t kChevronGlyph[] = L"\xE76C";
constexpr ColorRef kMonitorBlue = MakeColor(0x4c, 0x8d, 0xf0);
constexpr ColorRef kPhonePink = MakeColor(0xe8, 0x4c, 0x8b);

// The single window state, shared by ShowPairWindow, the window procedure and the painters. h1 and
// h2 are the measured heights of the card body and the footer text, and they feed
// ComputePairLayout. hint_shown limits the tray hint to once per process.
struct PairWindowState {
    PairWindowSources sources;
    HWND window = nullptr;
    bool connect_mode = false;
    QrMatrix qr;
    std::wstring caption;
    int h1 = kPairMinimumText;
    int h2 = kPairMinimumText;
    PairCountdown countdown;
    bool blocked_hover = false;
    bool done_hover = false;
    bool done_pressed = false;
    bool hint_shown = false;
};

// A function-local static, built on first use and shared by every call.
PairWindowState& State() {
    static PairWindowState state;
    return state;
}

// Bridge state 2 is the streaming state, so only then does the USB device count.
int DeviceCount(const PairWindowSources& s) {
    return ConnectedDeviceCount(ReadSource(s.usb_bridge_state) == 2,
                                ReadSource(s.dialled_sessions));
}

// Accent, and any value outside the switch, fall through to the accent colour.
ColorRef RoleColour(const Palette& palette, StatusRole role) {
    switch (role) {
    case StatusRole::Ok:
        return palette.ok;
    case StatusRole::Warning:
        return palette.warning;
    case StatusRole::Accent:
        break;
    }
    return palette.accent;
}

// A code that failed to build counts as size 0, so the layout reserves the 96-px placeholder for
// the no-address text.
PairLayout Layout(const PairWindowState& state) {
    return ComputePairLayout(state.connect_mode, state.qr.ok ? state.qr.size : 0, state.h1,
                             state.h2);
}

// Both fields are reset before the address is read, so an empty address leaves no code or caption
// from an earlier open. The caption shows address and port; the code encodes the URL.
void BuildPairingQr(PairWindowState& state) {
    const PairingAddress address = ReadSource(state.sources.pairing_address);
    state.qr = QrMatrix{};
    state.caption.clear();
    if (address.address.empty()) return;
    state.qr = BuildQrMatrix(address.url);
    state.caption = Utf8ToUtf16(address.address) + L" : " + std::to_wstring(address.port);
}

// Plural lines pass the locale-formatted count and the state text as the two arguments of the
// plural text.
std::wstring StatusText(const PairStatusLine& line) {
    if (!line.plural) return LoadUiString(line.id);
    const std::vector<std::wstring> args{FormatLocaleInteger(line.count),
                                         LoadUiString(line.state_id)};
    return FormatUiPlural(line.id, line.count, args);
}

// The devices passed here are dialled plus held sessions, without the USB device that DeviceCount
// adds.
PairStatusLine CurrentStatusLine(const PairWindowState& state) {
    const PairWindowSources& s = state.sources;
    const int held = ReadSource(s.held_sessions);
    return ChoosePairStatusLine(ReadSource(s.listener_up), ReadSource(s.wifi_on),
                                ReadSource(s.dialled_sessions) + held, held,
                                ReadSource(s.wifi_blocked));
}

// Draws the 44-px icon tile at row 104 and the ellipsised title. With badge set, it measures the
// title to place the pill 10 px after it. If the pill would pass the card's 20-px right padding,
// the badge is left out rather than overlapping.
void PaintCardHeader(HDC dc, const Palette& palette, int left, const wchar_t* glyph,
                     const std::wstring& title, bool badge) {
    const int right = left + kPairCardWidth;
    FillRoundedRect(dc, UiRect{left + 20, 104, left + 64, 148}, 12,
                    BlendColor(palette.accent, palette.surface, 13),
                    BlendColor(palette.accent, palette.surface, 13), palette.surface);
    DrawUiText(dc, glyph, UiRect{left + 20, 104, left + 64, 148}, CreateGlyphFont(22),
               palette.accent, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    const UiRect title_rect{left + 78, 104, right - 20, 148};
    DrawUiText(dc, title, title_rect, CreateUiFont(16, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    if (!badge) return;
    const std::wstring label = LoadUiString(kStrRecommended);
    const int x =
        left + 78 + TextWidth(dc, title, CreateUiFont(16, kFontWeightSemibold, false)) + 10;
    const int width = TextWidth(dc, label, CreateUiFont(12, kFontWeightSemibold, false)) + 20;
    if (x + width > right - 20) return;
    const UiRect pill{x, 115, x + width, 137};
    const ColorRef fill = BlendColor(palette.ok, palette.surface, 15);
    FillRoundedRect(dc, pill, 11, fill, fill, palette.surface);
    DrawUiText(dc, label, pill, CreateUiFont(12, kFontWeightSemibold, false), palette.ok,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// An 8-px dot is drawn at y + 20, and the text is wrapped and centred in the 48-px status row to
// the dot's right.
void PaintStatusRow(HDC dc, const Palette& palette, int left, const PairLayout& layout,
                    const std::wstring& text, ColorRef dot) {
    const int y = layout.status_top;
    FillRoundedRect(dc, UiRect{left + 20, y + 20, left + 28, y + 28}, 4, dot, dot, palette.surface);
    DrawWrappedTextCentered(dc, text, UiRect{left + 38, y, left + kPairCardWidth - 20, y + 48},
                            CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.text);
}

// Draws a monitor and a phone around the area's centre, with a cable between them 20 px below the
// centre and plugs at both ends.
void PaintUsbIllustration(HDC dc, const Palette& palette, const UiRect& area) {
    const ColorRef backdrop = BlendColor(palette.accent, palette.surface, 6);
    FillRoundedRect(dc, area, 12, backdrop, backdrop, palette.surface);
    const int cx = (area.left + area.right) / 2;
    const int cy = (area.top + area.bottom) / 2;
    const UiRect screen{cx - 116, cy - 48, cx + 12, cy + 36};
    FillRoundedRect(dc, screen, 10, kMonitorBlue, kMonitorBlue, backdrop);
    const ColorRef glass = BlendColor(kWhite, kMonitorBlue, 22);
    FillRoundedRect(dc, screen.Inflated(-6), 5, glass, glass, kMonitorBlue);
    const int mx = (screen.left + screen.right) / 2;
    FillSolidRect(dc, UiRect{mx - 6, screen.bottom, mx + 6, cy + 48}, kMonitorBlue);
    FillRoundedRect(dc, UiRect{mx - 28, cy + 46, mx + 28, cy + 52}, 3, kMonitorBlue, kMonitorBlue,
                    backdrop);
    const UiRect phone{cx + 58, cy - 30, cx + 116, cy + 52};
    FillRoundedRect(dc, phone, 10, kPhonePink, kPhonePink, backdrop);
    const ColorRef phone_glass = BlendColor(kWhite, kPhonePink, 22);
    FillRoundedRect(dc, phone.Inflated(-5), 5, phone_glass, phone_glass, kPhonePink);
    const ColorRef cable = BlendColor(palette.muted, backdrop, 70);
    const int y = cy + 20;
    FillSolidRect(dc, UiRect{screen.right + 6, y - 1, phone.left - 6, y + 2}, cable);
    FillRoundedRect(dc, UiRect{screen.right, y - 4, screen.right + 8, y + 5}, 2, cable, cable,
                    backdrop);
    FillRoundedRect(dc, UiRect{phone.left - 8, y - 4, phone.left, y + 5}, 2, cable, cable,
                    backdrop);
}

// Without a code, the no-address warning fills the 96-px placeholder. Otherwise a white rounded
// backing 1 px larger than the code is drawn first. Then each dark module is filled with one
// brush, which the unique_ptr deletes when the function returns.
void PaintQr(HDC dc, const Palette& palette, const PairWindowState& state, int left,
             const PairLayout& layout) {
    const int right = left + kPairCardWidth;
    if (!state.qr.ok) {
        DrawUiText(dc, LoadUiString(kStrNoAddress),
                   UiRect{left + 20, layout.code_top, right - 20, layout.code_top + 96},
                   CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.warning,
                   DT_CENTER | DT_WORDBREAK);
        return;
    }
    const int x0 = PairCodeLeft(left, layout);
    FillRoundedRect(dc,
                    UiRect{x0 - 1, layout.code_top - 1, x0 + layout.code + 1,
                           layout.code_top + layout.code + 1},
                    10, kWhite, palette.border, palette.surface);
    std::unique_ptr<std::remove_pointer_t<HBRUSH>, GdiObjectDeleter> dark(
        CreateSolidBrush(kQrDark));
    for (uint32_t r = 0; r < state.qr.size; ++r) {
        for (uint32_t c = 0; c < state.qr.size; ++c) {
            if (!state.qr.Dark(c, r)) continue;
            const RECT module = ToRect(QrModuleRect(x0, layout, r, c));
            FillRect(dc, &module, dark.get());
        }
    }
    // The label and the address caption share one 40-px row below the separator, left- and
    // right-aligned.
    DrawUiText(dc, LoadUiString(kStrThisPc),
               UiRect{left + 20, layout.separator + 1, right - 20, layout.separator + 41},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_SINGLELINE | DT_VCENTER);
    DrawUiText(dc, state.caption,
               UiRect{left + 20, layout.separator + 1, right - 20, layout.separator + 41},
               CreateUiFont(kBodyTextHeight, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
}

void PaintBlockedLine(HDC dc, const Palette& palette, int left, const PairLayout& layout,
                      const std::wstring& text, bool hovered) {
    const int y = layout.status_top;
    const UiRect pill{left + 10, y + 7, left + 314, y + 40};
    // Hover only strengthens the warning blend, from 15 to 24.
    const ColorRef fill = BlendColor(palette.warning, palette.surface, hovered ? 24 : 15);
    FillRoundedRect(dc, pill, 9, fill, fill, palette.surface);
    DrawUiText(dc, kWarningGlyph, UiRect{pill.left + 8, pill.top, pill.left + 32, pill.bottom},
               CreateGlyphFont(15), palette.warning, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    DrawUiText(dc, text, UiRect{pill.left + 36, pill.top, pill.right - 28, pill.bottom},
               CreateUiFont(kBodyTextHeight, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    DrawUiText(dc, kChevronGlyph, UiRect{pill.right - 28, pill.top, pill.right - 6, pill.bottom},
               CreateGlyphFont(11), palette.warning, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

// The upper separator is drawn only when a code exists. The clickable blocked pill replaces the
// plain status row while Wi-Fi is blocked and no devices line shows.
void PaintWifiCard(HDC dc, const Palette& palette, const PairWindowState& state,
                   const PairLayout& layout) {
    const int left = PairWifiCardLeft(state.connect_mode);
    const int right = left + kPairCardWidth;
    DrawCard(dc, palette, UiRect{left, kPairCardTop, right, layout.card_bottom}, 14);
    PaintCardHeader(dc, palette, left, kWifiGlyph, LoadUiString(kStrWifi), false);
    DrawUiText(dc, LoadUiString(kStrWifiBody), UiRect{left + 20, 160, right - 20, 160 + state.h1},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_WORDBREAK);
    PaintQr(dc, palette, state, left, layout);
    const UiRect card{left, kPairCardTop, right, layout.card_bottom};
    if (state.qr.ok) DrawCardSeparator(dc, palette, card, layout.separator);
    DrawCardSeparator(dc, palette, card, layout.status_top - 1);
    const PairStatusLine line = CurrentStatusLine(state);
    const PairWindowSources& s = state.sources;
    const bool devices = ReadSource(s.listener_up) && line.plural;
    if (!devices && ReadSource(s.wifi_blocked)) {
        PaintBlockedLine(dc, palette, left, layout, StatusText(line), state.blocked_hover);
    } else {
        PaintStatusRow(dc, palette, left, layout, StatusText(line), RoleColour(palette, line.dot));
    }
}

void PaintUsbCard(HDC dc, const Palette& palette, const PairWindowState& state,
                  const PairLayout& layout) {
    const int left = kPairUsbCardLeft;
    const int right = left + kPairCardWidth;
    const UiRect card{left, kPairCardTop, right, layout.card_bottom};
    DrawCard(dc, palette, card, 14);
    PaintCardHeader(dc, palette, left, kUsbGlyph, LoadUiString(kStrUsbCable), true);
    DrawUiText(dc, LoadUiString(kStrUsbBody), UiRect{left + 20, 160, right - 20, 160 + state.h1},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_WORDBREAK);
    // The illustration fills the same band the code uses in the Wi-Fi card, reaching 25 px below
    // its separator.
    PaintUsbIllustration(dc, palette,
                         UiRect{left + 20, layout.code_top, right - 20, layout.separator + 25});
    DrawCardSeparator(dc, palette, card, layout.status_top - 1);
    const int bridge = ReadSource(state.sources.usb_bridge_state);
    PaintStatusRow(dc, palette, left, layout, BridgeStateText(bridge, true),
                   RoleColour(palette, UsbStatusRole(bridge)));
}

// Painted back to front: background, app icon, title, the USB card in connect mode, the Wi-Fi
// card, the footer and Done. Connect mode adds a subtitle and uses a shorter title row.
void PaintPairWindow(HDC dc, const UiRect& client, const PairWindowState& state) {
    const bool dark = IsAppsDarkTheme();
    const Palette palette = PaletteFor(dark);
    const PairLayout layout = Layout(state);
    const int w = layout.width;
    FillSolidRect(dc, client, palette.background);
    SetBkMode(dc, TRANSPARENT);
    const int icon_px = LogicalToDevice(40, CurrentPaintDpi());
    if (HICON icon = LoadAppIcon(icon_px)) DrawIconForDpi(dc, 28, 24, 40, icon);
    const UINT one_line = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS;
    if (state.connect_mode) {
        DrawUiText(dc, LoadUiString(kStrConnectTitle), UiRect{82, 20, w - 28, 48},
                   CreateUiFont(22, kFontWeightSemibold, true), palette.text, one_line);
        DrawUiText(dc, LoadUiString(kStrConnectSubtitle), UiRect{82, 48, w - 28, 68},
                   CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
                   one_line);
        PaintUsbCard(dc, palette, state, layout);
    } else {
        DrawUiText(dc, LoadUiString(kStrPairTitle), UiRect{82, 24, w - 28, 64},
                   CreateUiFont(22, kFontWeightSemibold, true), palette.text, one_line);
    }
    PaintWifiCard(dc, palette, state, layout);
    DrawWrappedTextCentered(dc, LoadUiString(kStrFooter),
                            UiRect{28, layout.footer_top, w - 160, layout.footer_top + state.h2},
                            CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted);
    const UiRect done = PairDoneButton(w, layout.footer_top, state.h2);
    // A pressed look shows only while the cursor is still over Done, so dragging off the button
    // shows it unpressed.
    const bool pressed = state.done_pressed && state.done_hover;
    const ColorRef fill = pressed            ? BlendColor(palette.text, palette.surface, 10)
                          : state.done_hover ? BlendColor(palette.accent, palette.surface, 10)
                                             : palette.surface;
    FillRoundedRect(dc, done, kButtonRadius, fill, palette.border, palette.background);
    DrawUiText(dc, LoadUiString(kStrDone), done, CreateUiFont(14, kFontWeightSemibold, false),
               palette.text, DT_CENTER | one_line);
}

// The cursor's position in logical client pixels.
POINT CursorPoint(HWND window) {
    POINT at{};
    GetCursorPos(&at);
    ScreenToClient(window, &at);
    return LogicalPointFromDevice(window, at);
}

// Hits count only while Wi-Fi is blocked, so the blocked area does not react when Wi-Fi is not
// blocked.
bool InBlockedLine(const PairWindowState& state, POINT at) {
    return ReadSource(state.sources.wifi_blocked) &&
           PairBlockedLineArea(PairWifiCardLeft(state.connect_mode), Layout(state))
               .Contains(at.x, at.y);
}

bool InDone(const PairWindowState& state, POINT at) {
    const PairLayout layout = Layout(state);
    return PairDoneButton(layout.width, layout.footer_top, state.h2).Contains(at.x, at.y);
}

void Repaint(HWND window) {
    InvalidateRect(window, nullptr, FALSE);
}

// Repaints on every tick that does not close, so the status line follows the sources once a
// second.
void OnTick(HWND window, PairWindowState& state) {
    const PairCountdown::Tick tick = state.countdown.OnTick(DeviceCount(state.sources));
    if (tick.connected) {
        HostLog("[bridge] pair window: device connected, closing in %d s\n", PairCountdown::kStart);
    }
    if (tick.dropped) HostLog("[bridge] pair window: device dropped, staying open\n");
    if (tick.close) {
        ClosePairWindow(window);
    } else {
        Repaint(window);
    }
}

// WM_MOUSELEAVE passes moved false, clearing both hovers. Leave tracking ends once WM_MOUSELEAVE
// arrives, so it is requested again on every move.
void OnMouse(HWND window, PairWindowState& state, bool moved) {
    const POINT at = CursorPoint(window);
    const bool blocked = moved && InBlockedLine(state, at);
    const bool done = moved && InDone(state, at);
    if (blocked != state.blocked_hover || done != state.done_hover) {
        state.blocked_hover = blocked;
        state.done_hover = done;
        Repaint(window);
    }
    if (moved) {
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
        TrackMouseEvent(&track);
    }
}

// Returns nullopt for messages the default handling should see, such as clicks outside Done and
// the blocked line.
std::optional<LRESULT> HandleMessage(HWND window, PairWindowState& state, UINT message,
                                     WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_TIMER:
        if (wparam == kTickTimer) OnTick(window, state);
        return 0;
    case WM_KEYDOWN:
        if (wparam == VK_ESCAPE || wparam == VK_RETURN) ClosePairWindow(window);
        return 0;
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
        OnMouse(window, state, message == WM_MOUSEMOVE);
        return 0;
    // Capture keeps the button-up coming to this window even if the cursor leaves it while held.
    case WM_LBUTTONDOWN:
        if (!InDone(state, CursorPoint(window))) return std::nullopt;
        state.done_pressed = true;
        SetCapture(window);
        Repaint(window);
        return 0;
    // A held Done closes only if released over the button. Otherwise a release on the blocked line
    // asks the source to open the network-blocked window.
    case WM_LBUTTONUP: {
        const POINT at = CursorPoint(window);
        if (state.done_pressed) {
            state.done_pressed = false;
            ReleaseCapture();
            if (InDone(state, at)) {
                ClosePairWindow(window);
            } else {
                Repaint(window);
            }
            return 0;
        }
        if (!InBlockedLine(state, at)) return std::nullopt;
        if (state.sources.show_network_blocked_window) {
            state.sources.show_network_blocked_window();
        }
        return 0;
    }
    // The hand cursor shows only over the client area's blocked line; elsewhere the default cursor
    // stays.
    case WM_SETCURSOR:
        if (LOWORD(lparam) != HTCLIENT || !InBlockedLine(state, CursorPoint(window))) {
            return std::nullopt;
        }
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
    // lParam names the window gaining capture; losing it elsewhere cancels the press.
    case WM_CAPTURECHANGED:
        if (state.done_pressed && reinterpret_cast<HWND>(lparam) != window) {
            state.done_pressed = false;
            Repaint(window);
        }
        return 0;
    case WM_CLOSE:
        ClosePairWindow(window);
        return 0;
    // Keeps the baseline but clears any running countdown. WM_CREATE seeds the countdown again on
    // the next open.
    case WM_DESTROY:
        KillTimer(window, kTickTimer);
        state.window = nullptr;
        state.blocked_hover = state.done_hover = state.done_pressed = false;
        state.countdown.Open(state.countdown.baseline());
        return 0;
    case WM_PAINT:
        PaintBuffered(
            window, [&state](HDC dc, const UiRect& client) { PaintPairWindow(dc, client, state); });
        return 0;
    default:
        return HandleSmallWindowMessage(window, message, lparam);
    }
}

// The handle is recorded on WM_CREATE before anything else runs. Messages for any other window, or
// before creation, go to default handling only.
LRESULT CALLBACK PairWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    PairWindowState& state = State();
    if (message == WM_CREATE) {
        state.window = window;
        SetTimer(window, kTickTimer, 1000, nullptr);
        state.countdown.Open(DeviceCount(state.sources));
        return 0;
    }
    std::optional<LRESULT> handled;
    if (state.window == window) handled = HandleMessage(window, state, message, wparam, lparam);
    return HandledOrDefault(handled, window, message, wparam, lparam);
}

// Registration is tried once per process, and its result, success or failure, is reused.
bool RegisterPairClass() {
    static const bool registered = RegisterSmallWindowClass(kPairWindowClass, PairWindowProc);
    return registered;
}

// Skips when the hint was already shown in this process, no balloon source is set, or no tray
// exists. An existing marker file means an earlier run showed it. hint_shown is set before
// writing, so a failed marker write still allows only one balloon this process.
void ShowTrayHintOnce(PairWindowState& state) {
    if (state.hint_shown || !state.sources.show_hint_balloon ||
        !ReadSource(state.sources.tray_exists)) {
        return;
    }
    const std::wstring marker = TrayHintMarkerPath(ReadSource(state.sources.settings_file_path));
    if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) return;
    state.hint_shown = true;
    // The marker path always has a backslash before the file name, so the cut finds the folder.
    const size_t cut = marker.find_last_of(L'\\');
    CreateDirectoryW(marker.substr(0, cut).c_str(), nullptr);
    const HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        HostLog("[bridge] tray hint: could not write the marker (%lu)\n", GetLastError());
    } else {
        CloseHandle(file);
    }
    (void)state.sources.show_hint_balloon(LoadUiString(kStrTrayHint));
    HostLog("[bridge] tray hint balloon shown\n");
}

} // namespace

void SetPairWindowSources(PairWindowSources sources) {
    State().sources = std::move(sources);
}

HWND PairWindowHandle() {
    return State().window;
}

// A second call only brings the open window forward. Otherwise connect mode is dropped when the
// source reports Wi-Fi only, and the texts are measured before the first layout.
void ShowPairWindow(bool connect_mode) {
    PairWindowState& state = State();
    if (state.window) {
        SetForegroundWindow(state.window);
        return;
    }
    if (!RegisterPairClass()) return;
    state.connect_mode = connect_mode && !ReadSource(state.sources.wifi_only);
    BuildPairingQr(state);
    const int width = state.connect_mode ? kConnectWindowWidth : kPairWindowWidth;
    state.h1 = MeasureTextHeight(LoadUiString(kStrWifiBody), kPairBodyWidth, kPairMinimumText);
    if (state.connect_mode) {
        // The USB body is measured with the Wi-Fi body's height as the third argument, so one h1
        // serves both cards.
        state.h1 = MeasureTextHeight(LoadUiString(kStrUsbBody), kPairBodyWidth, state.h1);
    }
    // The footer text spans from 28 to width - 160, which is width - 188 wide.
    state.h2 = MeasureTextHeight(LoadUiString(kStrFooter), width - 188, kPairMinimumText);
    const int height = Layout(state).client_height;
    HWND window = nullptr;
    {
        DpiScope scope;
        const RECT at = InitialCenteredWindowRect(width, height, kStyle, kExStyle);
        window = CreateWindowExW(
            kExStyle, kPairWindowClass,
            LoadUiString(state.connect_mode ? kStrConnectTitleBar : kStrPairTitleBar).c_str(),
            kStyle, at.left, at.top, at.right - at.left, at.bottom - at.top, nullptr, nullptr,
            GetModuleHandleW(nullptr), nullptr);
    }
    if (!window) return;
    SizeWindowForDpi(window, width, height, false);
    ApplyDarkTitleBar(window);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    // Runs after the window is shown, so the network-blocked window can appear over an open pair
    // window.
    if (state.sources.maybe_show_network_blocked_window) {
        state.sources.maybe_show_network_blocked_window();
    }
}

// Every close path comes here (Done, Escape or Enter, WM_CLOSE and the countdown), so the tray
// hint is offered before the window goes.
void ClosePairWindow(HWND window) {
    ShowTrayHintOnce(State());
    DestroyWindow(window);
}

} // namespace quillspring
