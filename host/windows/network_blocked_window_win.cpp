/*
 * Shows the network-blocked model as a Win32 window. One process-wide BlockedWindowState holds the
 * injected sources, the model and the window handle. ShowNetworkBlockedWindow creates the window
 * only when the public_networks source is non-empty. The window procedure then sends mouse and key
 * messages through the model's hit test and key rules, and RunNetworkBlockedAction carries out the
 * BlockedAction that comes back. RefreshNetworkBlockedWindow applies a network check to an open
 * window. WM_PAINT picks one of three page painters from the model's current page.
 */
#include "host/windows/network_blocked_window_win.h"

#include <memory>
#include <optional>

#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/windows/network_blocked_model.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

// Ids given to LoadUiString, FormatUiString and FormatUiPlural; kPluralBody is used only for three
// or more networks.
enum BlockedString : uint32_t {
    kStrTitle = 1500,
    kStrBodyOne = 1501,
    kStrBodyTwo = 1502,
    kStrBodyFailed = 1504,
    kStrRow1Title = 1505,
    kStrRow1Body = 1506,
    kStrRow2Title = 1507,
    kStrRow2Body = 1508,
    kStrRow3Title = 1509,
    kStrRow3Body = 1510,
    kStrYourNetwork = 1511,
    kStrSettingsLink = 1512,
    kStrMakePrivate = 1513,
    kStrWaiting = 1514,
    kStrNotNow = 1515,
    kStrSuccessTitle = 1516,
    kStrSuccessOne = 1517,
    kStrSuccessMany = 1518,
    kStrNextTitle = 1519,
    kStrNextBody = 1520,
    kStrDone = 1521,
    kStrExplainTitle = 1522,
    kStrExplainBody = 1523,
    kStrUsbTitle = 1524,
    kStrUsbBody = 1525,
    kStrLaterTitle = 1526,
    kStrLaterBody = 1527,
    kStrGoBack = 1528,
    kStrContinue = 1529,
    kPluralBody = 8032,
};

// WS_EX_TOOLWINDOW keeps the window off the taskbar.
constexpr DWORD kStyle = WS_POPUPWINDOW | WS_DLGFRAME;
constexpr DWORD kExStyle = WS_EX_TOOLWINDOW;
// Passed to the shell_open source when the settings link is activated.
constexpr wchar_t kWifiSettings[] = L"ms-settings:network-wifi";

// window is non-null only from WM_CREATE until WM_DESTROY. auto_opened limits
// MaybeShowNetworkBlockedWindow to one attempt per process.
struct BlockedWindowState {
    NetworkBlockedSources sources;
    NetworkBlockedState model;
    HWND window = nullptr;
    bool auto_opened = false;
};

// A function-local static, so there is exactly one state and at most one tracked blocked window.
BlockedWindowState& State() {
    static BlockedWindowState state;
    return state;
}

// An empty network name is replaced by the kStrYourNetwork string.
std::wstring Shown(const std::string& name) {
    return name.empty() ? LoadUiString(kStrYourNetwork) : Utf8ToUtf16(name);
}

std::wstring FormatOne(uint32_t id, std::wstring arg) {
    return FormatUiString(id, std::span<const std::wstring>(&arg, 1));
}

// Zero names give empty text, and one or two names each fill a slot. Three or more fill two slots
// plus the localized count of the rest, and that count also picks the plural form. For example, 5
// names pass names[0], names[1] and "3".
std::wstring NetworkText(const std::vector<std::string>& names) {
    switch (names.size()) {
    case 0:
        return {};
    case 1:
        return FormatOne(kStrBodyOne, Shown(names[0]));
    case 2: {
        const std::vector<std::wstring> args{Shown(names[0]), Shown(names[1])};
        return FormatUiString(kStrBodyTwo, args);
    }
    default: {
        // names.size() is at least 3 here, so the subtraction cannot wrap.
        const auto more = static_cast<int64_t>(names.size() - 2);
        const std::vector<std::wstring> args{Shown(names[0]), Shown(names[1]),
                                             FormatLocaleInteger(more)};
        return FormatUiPlural(kPluralBody, more, args);
    }
    }
}

// offset is the row's top measured from the card's top; a row with a positive offset gets a
// separator line above it.
struct CardRow {
    const wchar_t* glyph;
    ColorRef glyph_colour;
    std::wstring title;
    std::wstring body;
    int offset;      // a
    int body_bottom; // relative to the card's top
};

// The glyph and title sit 16 pixels below the row's top and the body starts 40 below it. The
// body's bottom is measured from the card's top, not from the row's.
void PaintRow(HDC dc, const Palette& palette, int top, const CardRow& row) {
    const int y = top + row.offset;
    if (row.offset > 0) FillSolidRect(dc, UiRect{29, y - 1, 451, y}, palette.border);
    DrawUiText(dc, row.glyph, UiRect{44, y + 16, 72, y + 38}, CreateGlyphFont(18), row.glyph_colour,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    DrawUiText(dc, row.title, UiRect{80, y + 16, 436, y + 36},
               CreateUiFont(14, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    DrawUiText(dc, row.body, UiRect{80, y + 40, 436, top + row.body_bottom},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_WORDBREAK | DT_END_ELLIPSIS);
}

// The body always starts at y 62, which is why PaintExplanation passes 62 + e0 as its bottom.
void PaintTitleAndBody(HDC dc, const Palette& palette, const std::wstring& title, int size,
                       const std::wstring& body, int body_bottom, ColorRef body_colour) {
    DrawUiText(dc, title, UiRect{28, 24, 452, 56}, CreateUiFont(size, kFontWeightSemibold, true),
               palette.text, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    DrawUiText(dc, body, UiRect{28, 62, 452, body_bottom},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), body_colour,
               DT_WORDBREAK | DT_END_ELLIPSIS);
}

// A button is drawn pressed only while the pointer is still over it, so dragging off a pressed
// button shows it released.
ButtonState Look(const NetworkBlockedState& m, int element, bool primary) {
    return {primary, m.focus == element, m.hovered == element,
            m.pressed == element && m.hovered == element};
}

// While a run is going, hover and press are dropped and a blended fill covers the button. The
// label becomes kStrWaiting and the glyph is not drawn.
void PaintMakePrivateButton(HDC dc, const Palette& palette, bool dark, const NetworkBlockedState& m,
                            bool running) {
    const UiRect rect = BlockedElementRect(m, kBlockedMakePrivate);
    ButtonState look = Look(m, kBlockedMakePrivate, true);
    if (running) look.hovered = look.pressed = false;
    DrawDialogButton(dc, palette, dark, rect, L"", look);
    if (running) {
        const ColorRef fill = BlendColor(palette.background, palette.accent, 45);
        FillRoundedRect(dc, rect, kButtonRadius, fill, fill, palette.background);
    }
    const ButtonLook colours = DialogButtonLook(palette, dark, look);
    const std::wstring label = LoadUiString(running ? kStrWaiting : kStrMakePrivate);
    const int w = TextWidth(dc, label, CreateUiFont(14, kFontWeightSemibold, false));
    const int g = running ? 0 : 24;
    // Centers glyph and label together, with g reserving 24 pixels for the 18-pixel glyph and its
    // gap. For example, with rect 246-452 and w 100: x = (698 - 124) / 2 = 287, the glyph spans
    // 287-305 and the label starts at 311.
    const int x = (rect.left + rect.right - g - w) / 2;
    if (!running) {
        DrawUiText(dc, L"\xEA18", UiRect{x, rect.top, x + 18, rect.bottom}, CreateGlyphFont(15),
                   colours.label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    DrawUiText(dc, label, UiRect{x + g, rect.top, rect.right, rect.bottom},
               CreateUiFont(14, kFontWeightSemibold, false), colours.label,
               DT_SINGLELINE | DT_VCENTER);
}

void PaintChoice(HDC dc, const Palette& palette, bool dark, const BlockedWindowState& s) {
    const NetworkBlockedState& m = s.model;
    const bool failed = m.failed;
    // A failed run swaps the network text for kStrBodyFailed in the warning colour.
    PaintTitleAndBody(dc, palette, LoadUiString(kStrTitle), 23,
                      failed ? LoadUiString(kStrBodyFailed) : NetworkText(m.names), 120,
                      failed ? palette.warning : palette.muted);
    DrawCard(dc, palette, UiRect{28, 134, 452, 444});
    const std::wstring first = m.names.empty() ? LoadUiString(kStrYourNetwork) : Shown(m.names[0]);
    // Three rows at offsets 0, 95 and 190, each with its body ending 78 below its row's top, all
    // inside the 134-444 card.
    const CardRow rows[] = {
        {L"\xE80F", palette.accent, LoadUiString(kStrRow1Title), LoadUiString(kStrRow1Body), 0, 78},
        {L"\xE7BA", palette.warning, LoadUiString(kStrRow2Title), LoadUiString(kStrRow2Body), 95,
         95 + 78},
        {L"\xE713", palette.muted, LoadUiString(kStrRow3Title), FormatOne(kStrRow3Body, first), 190,
         190 + 78},
    };
    for (const CardRow& row : rows) PaintRow(dc, palette, 134, row);
    // The link font lights up on hover or focus, but the colour changes only on hover.
    const bool link_lit = m.hovered == kBlockedSettingsLink || m.focus == kBlockedSettingsLink;
    DrawUiText(dc, LoadUiString(kStrSettingsLink), BlockedElementRect(m, kBlockedSettingsLink),
               CreateLinkFont(link_lit),
               m.hovered == kBlockedSettingsLink ? BlendColor(palette.text, palette.accent, 30)
                                                 : palette.accent,
               DT_SINGLELINE | DT_VCENTER);
    DrawDialogButton(dc, palette, dark, BlockedElementRect(m, kBlockedNotNow),
                     LoadUiString(kStrNotNow), Look(m, kBlockedNotNow, false));
    // make_private_running is read on each paint, so the button follows the run without extra
    // model state.
    PaintMakePrivateButton(dc, palette, dark, m, ReadSource(s.sources.make_private_running));
}

void PaintExplanation(HDC dc, const Palette& palette, bool dark, const NetworkBlockedState& m) {
    const std::wstring title = LoadUiString(kStrExplainTitle);
    // The title is measured at each candidate size on the painting DC, so the size follows the
    // current string and font.
    const int size = ChooseBlockedTitleSize(
        [&](int px) { return TextWidth(dc, title, CreateUiFont(px, kFontWeightSemibold, true)); });
    const ExplanationGeometry g = ComputeExplanationGeometry(m.e0, m.e1, m.e2);
    PaintTitleAndBody(dc, palette, title, size, LoadUiString(kStrExplainBody), 62 + m.e0,
                      palette.muted);
    DrawCard(dc, palette, UiRect{28, g.card_top, 452, g.card_top + g.card_height});
    // Same e1 + 57 term as in ComputeExplanationGeometry, which keeps the painted rows inside the
    // computed card.
    const int a2 = m.e1 + 57;
    const CardRow rows[] = {
        {L"\xE88E", palette.ok, LoadUiString(kStrUsbTitle), LoadUiString(kStrUsbBody), 0,
         40 + m.e1},
        {L"\xE701", palette.accent, LoadUiString(kStrLaterTitle), LoadUiString(kStrLaterBody), a2,
         a2 + 40 + m.e2},
    };
    for (const CardRow& row : rows) PaintRow(dc, palette, g.card_top, row);
    DrawDialogButton(dc, palette, dark, BlockedElementRect(m, kBlockedGoBack),
                     LoadUiString(kStrGoBack), Look(m, kBlockedGoBack, true), true);
    DrawDialogButton(dc, palette, dark, BlockedElementRect(m, kBlockedContinue),
                     LoadUiString(kStrContinue), Look(m, kBlockedContinue, false), true);
}

void PaintSuccess(HDC dc, const Palette& palette, bool dark, const NetworkBlockedState& m) {
    // Exactly one name gets a message naming it; zero or several get kStrSuccessMany.
    const std::wstring body = m.names.size() == 1 ? FormatOne(kStrSuccessOne, Shown(m.names[0]))
                                                  : LoadUiString(kStrSuccessMany);
    PaintTitleAndBody(dc, palette, LoadUiString(kStrSuccessTitle), 23, body, 120, palette.muted);
    DrawCard(dc, palette, UiRect{28, 134, 452, 228});
    DrawUiText(dc, L"\xE73E", UiRect{44, 150, 72, 172}, CreateGlyphFont(18), palette.ok,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    DrawUiText(dc, LoadUiString(kStrNextTitle), UiRect{80, 150, 436, 170},
               CreateUiFont(14, kFontWeightSemibold, false), palette.text,
               DT_SINGLELINE | DT_VCENTER);
    DrawUiText(dc, LoadUiString(kStrNextBody), UiRect{80, 174, 436, 212},
               CreateUiFont(kBodyTextHeight, kFontWeightNormal, false), palette.muted,
               DT_WORDBREAK | DT_END_ELLIPSIS);
    ButtonState look = Look(m, kBlockedDone, true);
    // Done is always drawn focused, whatever the model's focus holds.
    look.focused = true;
    DrawDialogButton(dc, palette, dark, BlockedElementRect(m, kBlockedDone), LoadUiString(kStrDone),
                     look);
}

// The whole client area is filled first, so the painters draw text with a transparent background
// over it.
void PaintNetworkBlockedWindow(HDC dc, const UiRect& client, const BlockedWindowState& s) {
    const bool dark = IsAppsDarkTheme();
    const Palette palette = PaletteFor(dark);
    FillSolidRect(dc, client, palette.background);
    SetBkMode(dc, TRANSPARENT);
    switch (s.model.Page()) {
    case BlockedPage::Choice:
        PaintChoice(dc, palette, dark, s);
        break;
    case BlockedPage::Explanation:
        PaintExplanation(dc, palette, dark, s.model);
        break;
    case BlockedPage::Success:
        PaintSuccess(dc, palette, dark, s.model);
        break;
    }
}

// Erasing is skipped because every paint fills the full client area.
void Repaint(HWND window) {
    InvalidateRect(window, nullptr, FALSE);
}

void BringForward(HWND window) {
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

// The model changes first, then the side effects run in a set order. Measuring comes before
// resizing because Height() on the explanation page reads e0-e2. Close returns before the repaint
// since the window is gone.
void RunNetworkBlockedAction(HWND window, BlockedWindowState& s, int element) {
    NetworkBlockedState& m = s.model;
    const BlockedAction action =
        RunBlockedElement(m, element, ReadSource(s.sources.make_private_running));
    if (!action.log.empty()) HostLog("[network] blocked window: %s\n", action.log.c_str());
    if (action.measure) {
        // 424 is the body width on the 28-452 span; 356 is the row body width on the 80-436 span.
        m.e0 = MeasureTextHeight(LoadUiString(kStrExplainBody), 424, 20);
        m.e1 = MeasureTextHeight(LoadUiString(kStrUsbBody), 356, 18);
        m.e2 = MeasureTextHeight(LoadUiString(kStrLaterBody), 356, 18);
    }
    if (action.resize) SizeWindowForDpi(window, kBlockedWidth, m.Height(), true);
    // An absent start_make_private source turns the request into nothing; an absent shell_open
    // source is logged as a failure.
    if (action.start_run && s.sources.start_make_private) s.sources.start_make_private();
    if (action.open_settings) {
        const bool opened = s.sources.shell_open && s.sources.shell_open(kWifiSettings);
        if (opened) {
            HostLog("[network] blocked window: opened Wi-Fi settings\n");
        } else {
            HostLog("[network] blocked window: could not open Wi-Fi settings\n");
        }
    }
    if (action.close) {
        DestroyWindow(window);
        return;
    }
    Repaint(window);
}

BlockedKey KeyOf(WPARAM key) {
    switch (key) {
    case VK_TAB:
        // Shift is read as the Tab key-down is handled, from the high bit of GetKeyState.
        return (GetKeyState(VK_SHIFT) & 0x8000) ? BlockedKey::ShiftTab : BlockedKey::Tab;
    case VK_LEFT:
        return BlockedKey::Left;
    case VK_RIGHT:
        return BlockedKey::Right;
    case VK_RETURN:
        return BlockedKey::Enter;
    case VK_SPACE:
        return BlockedKey::Space;
    case VK_ESCAPE:
        return BlockedKey::Escape;
    default:
        return BlockedKey::Other;
    }
}

std::optional<LRESULT> HandleMessage(HWND window, BlockedWindowState& s, UINT message,
                                     WPARAM wparam, LPARAM lparam) {
    NetworkBlockedState& m = s.model;
    // Decoded for every message but used only by mouse messages. Going through short keeps
    // negative coordinates while the mouse is captured outside the window. The result is converted
    // to logical pixels to match the model's rects.
    const POINT at = LogicalPointFromDevice(
        window, POINT{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))});
    switch (message) {
    case WM_MOUSEMOVE: {
        const int hit = BlockedHitTest(m, at.x, at.y);
        if (hit != m.hovered) {
            m.hovered = hit;
            Repaint(window);
        }
        // Tracking is re-armed on each move so WM_MOUSELEAVE arrives and clears the hover.
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, window, 0};
        TrackMouseEvent(&track);
        return 0;
    }
    case WM_LBUTTONDOWN:
        // A press on empty space leaves pressed at kBlockedNone. A press on an element also moves
        // focus there and captures the mouse so the release is seen even outside the window.
        m.pressed = BlockedHitTest(m, at.x, at.y);
        if (m.pressed >= 0) {
            m.focus = m.pressed;
            SetCapture(window);
            Repaint(window);
        }
        return 0;
    case WM_LBUTTONUP: {
        if (m.pressed < 0) return 0;
        const int element = m.pressed;
        // pressed is cleared before ReleaseCapture, so the resulting WM_CAPTURECHANGED finds
        // nothing to cancel.
        m.pressed = kBlockedNone;
        ReleaseCapture();
        // The action runs only if the release lands on the same element, so dragging off cancels
        // the click.
        if (BlockedHitTest(m, at.x, at.y) == element) {
            RunNetworkBlockedAction(window, s, element);
        } else {
            Repaint(window);
        }
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Capture taken by another window cancels the press; lparam names the window that gains
        // the capture.
        if (m.pressed >= 0 && reinterpret_cast<HWND>(lparam) != window) {
            m.pressed = kBlockedNone;
            Repaint(window);
        }
        return 0;
    case WM_MOUSELEAVE:
        if (m.hovered != kBlockedNone) {
            m.hovered = kBlockedNone;
            Repaint(window);
        }
        return 0;
    case WM_SETCURSOR:
        // Only the settings link in the client area gets a hand cursor; everything else goes to
        // default handling.
        if (LOWORD(lparam) != HTCLIENT || m.hovered != kBlockedSettingsLink) return std::nullopt;
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
    case WM_KEYDOWN: {
        const bool repeat = (lparam & (1 << 30)) != 0; // only the first key-down acts
        const BlockedKeyVerdict verdict = OnBlockedKey(m, KeyOf(wparam), repeat);
        switch (verdict.kind) {
        case BlockedKeyVerdict::Kind::Close:
            DestroyWindow(window);
            break;
        case BlockedKeyVerdict::Kind::Activate:
            RunNetworkBlockedAction(window, s, verdict.element);
            break;
        case BlockedKeyVerdict::Kind::Repaint:
            Repaint(window);
            break;
        case BlockedKeyVerdict::Kind::None:
            break;
        }
        return 0;
    }
    case WM_PAINT:
        PaintBuffered(window, [&s](HDC dc, const UiRect& client) {
            PaintNetworkBlockedWindow(dc, client, s);
        });
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // Clearing the handle lets the next Show create a new window and makes Refresh do nothing
        // meanwhile.
        s.window = nullptr;
        return 0;
    default:
        return HandleSmallWindowMessage(window, message, lparam);
    }
}

LRESULT CALLBACK NetworkBlockedWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    BlockedWindowState& s = State();
    // The handle is stored on WM_CREATE. Messages that come earlier, or for another window, skip
    // HandleMessage and go to default handling.
    if (message == WM_CREATE) s.window = window;
    std::optional<LRESULT> handled;
    if (s.window == window) handled = HandleMessage(window, s, message, wparam, lparam);
    return HandledOrDefault(handled, window, message, wparam, lparam);
}

bool RegisterNetworkBlockedClass() {
    // Registration is tried once and its result cached, so after a failure every later Show
    // returns early.
    static const bool registered =
        RegisterSmallWindowClass(kNetworkBlockedClass, NetworkBlockedWindowProc);
    return registered;
}

} // namespace

void SetNetworkBlockedSources(NetworkBlockedSources sources) {
    State().sources = std::move(sources);
}

HWND NetworkBlockedWindowHandle() {
    return State().window;
}

// An existing window is only brought forward; its model is not reset, and the freshly read list is
// dropped.
void ShowNetworkBlockedWindow() {
    BlockedWindowState& s = State();
    std::vector<std::string> list = ReadSource(s.sources.public_networks);
    if (list.empty()) return;
    if (s.window) {
        BringForward(s.window);
        return;
    }
    if (!RegisterNetworkBlockedClass()) return;
    // The model is reset before creation so any paint during creation shows the new list.
    s.model.Reset(std::move(list));
    HWND window = nullptr;
    {
        DpiScope scope;
        const RECT at =
            InitialCenteredWindowRect(kBlockedWidth, kBlockedChoiceHeight, kStyle, kExStyle);
        window = CreateWindowExW(kExStyle, kNetworkBlockedClass, L"QuillSpring", kStyle, at.left,
                                 at.top, at.right - at.left, at.bottom - at.top, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    }
    if (!window) {
        // GetLastError is read right after the failed creation, before any other call can change
        // it.
        HostLog("[network] could not show the blocked window (err=%lu)\n", GetLastError());
        return;
    }
    // The client area is sized again for the window's DPI once the handle exists.
    SizeWindowForDpi(window, kBlockedWidth, kBlockedChoiceHeight, false);
    ApplyDarkTitleBar(window);
    BringForward(window);
    HostLog("[network] blocked window shown\n");
}

void MaybeShowNetworkBlockedWindow() {
    BlockedWindowState& s = State();
    // Auto-opens only when the pair_window and wifi_blocked sources are both true.
    if (s.auto_opened || !ReadSource(s.sources.pair_window) || !ReadSource(s.sources.wifi_blocked))
        return;
    // Set before showing, so an early return from Show (no Public network) still rules out another
    // attempt.
    s.auto_opened = true;
    ShowNetworkBlockedWindow();
}

// Does nothing without an open window. Close destroys it and skips the repaint, while Success also
// resizes to the success height and brings the window forward.
void RefreshNetworkBlockedWindow(bool failed) {
    BlockedWindowState& s = State();
    if (!s.window) return;
    switch (RefreshBlockedState(s.model, ReadSource(s.sources.public_networks), failed)) {
    case BlockedRefresh::Close:
        DestroyWindow(s.window);
        return;
    case BlockedRefresh::Success:
        SizeWindowForDpi(s.window, kBlockedWidth, kBlockedSuccessHeight, true);
        BringForward(s.window);
        HostLog("[network] blocked window: now private - success shown\n");
        break;
    case BlockedRefresh::Repaint:
        break;
    }
    Repaint(s.window);
}

} // namespace quillspring
