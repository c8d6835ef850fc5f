// clang-format off
// Winsock before windows.h, which the tray menu's header includes.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "host/tray/tray_menu_win.h"

#include <memory>

#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/host_identity.h"
#include "host/startup/host_state.h"
#include "host/transport/socket_sessions.h"
#include "host/tray/host_actions_win.h"
#include "host/tray/tray_menu.h"
#include "host/usb/usb_state.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

// One shown item: its row (flags, command, glyph) and its text in the UI language.
struct DrawnItem {
    // A copy of the model row with its children cleared, so each DrawnItem holds only its own row.
    // Each submenu row gets its own DrawnItems.
    TrayMenuRow row;
    std::wstring text;
};

// Tray thread only: the items of the menu on screen, and the lists its commands use.
std::vector<std::unique_ptr<DrawnItem>> g_items;
// Rebuilt each time the menu opens and kept after it closes. The chosen command arrives later as
// WM_COMMAND, and its index points into these lists as the user saw them.
std::vector<TrayDeviceEntry> g_devices;
std::vector<TrayPairedDevice> g_paired;

// A row with text_id 0 shows its literal UTF-8 text as is. Any other row converts its UTF-8 args
// and formats them into UI string text_id.
std::wstring RowText(const TrayMenuRow& row) {
    if (row.text_id == 0) return Utf8ToUtf16(row.literal);
    std::vector<std::wstring> args;
    for (const std::string& arg : row.args) args.push_back(Utf8ToUtf16(arg));
    // The slot's vendor may be unnamed: "another driver".
    if (row.text_id == 1023 && !args.empty() && args[0].empty()) args[0] = LoadUiString(1024);
    return FormatUiString(row.text_id, args);
}

// There are three cases. Id 0 shows text raw, an empty text shows string id alone, and otherwise
// text becomes the single argument of string id.
std::wstring LabelText(const TrayText& label) {
    if (label.id == 0) return Utf8ToUtf16(label.text);
    if (label.text.empty()) return LoadUiString(label.id);
    const std::wstring arg = Utf8ToUtf16(label.text);
    return FormatUiString(label.id, std::span<const std::wstring>(&arg, 1));
}

// The USB device, when present, comes first and the socket sessions follow in snapshot order. A
// Disconnect index and the header's first device both refer to this order.
void RebuildDeviceList() {
    g_devices.clear();
    UsbProcessState& usb = UsbState();
    const std::string usb_name = usb.client.Get().name;
    // A session of 0 means the USB driver slot holds no device, so nothing is listed for it.
    if (const uint64_t session = usb.driver_slot.Session(); session != 0) {
        g_devices.push_back({true, session, usb_name, LabelText(DeviceLabel(usb_name, true, {}))});
    }
    for (const SocketSessionView& view : SocketSessions().Snapshot()) {
        g_devices.push_back({false, view.id, view.client_name,
                             LabelText(DeviceLabel(view.client_name, false, view.peer_address))});
    }
}

// Without a loaded host identity, the paired list stays empty.
void RebuildPairedList() {
    g_paired.clear();
    const HostIdentity* identity = CurrentHostIdentity();
    if (!identity) return;
    for (const PairedDevice& device : identity->store().Snapshot()) {
        g_paired.push_back(
            {device.fp, device.label, PairedShownName(device.alias, device.label, device.fp)});
    }
}

// Entry i must name the same setting as kQuickToggles[i]. The window's command handler keeps its
// own table in the same order and flips the field at the toggle's index.
constexpr std::array<bool HostSettings::*, kQuickToggles.size()> kToggleFields = {
    &HostSettings::stylus,           &HostSettings::penHid,
    &HostSettings::wintab,           &HostSettings::macro,
    &HostSettings::commitRes,        &HostSettings::keepAwake,
    &HostSettings::keepDisplayAwake,
};

// Besides returning the menu's state, this refills g_devices and g_paired, which the later
// commands read.
TrayMenuState ReadMenuState(const TrayMenuHooks& hooks) {
    TrayMenuState state;
    if (hooks.available_update) state.update_version = hooks.available_update();
    // An empty hook counts as false, just like a hook that answers false.
    state.public_networks = hooks.public_networks && hooks.public_networks();
    state.make_private_running = hooks.make_private_running && hooks.make_private_running();
    RebuildDeviceList();
    for (const TrayDeviceEntry& device : g_devices) {
        state.device_labels.push_back(Utf16ToUtf8(device.label));
    }
    const HostIdentity* identity = CurrentHostIdentity();
    state.identity_loaded = identity != nullptr;
    RebuildPairedList();
    for (const TrayPairedDevice& device : g_paired) state.paired_names.push_back(device.shown);
    const HostSettings settings = HostState().live_settings.Snapshot();
    // Every quick toggle is copied from one settings snapshot, so all of them reflect the same
    // moment.
    for (size_t i = 0; i < kToggleFields.size(); ++i) state.toggles[i] = settings.*kToggleFields[i];
    state.start_at_sign_in = IsStartAtSignInSet();
    state.wintab = ReadWintabSlotStatus();
    return state;
}

// Creates one popup level and appends an owner-drawn item per row, recursing for submenus. It
// returns null only when this level's popup cannot be created. Each row's DrawnItem goes into
// g_items, which must keep it while the menu is shown.
HMENU BuildMenuLevel(const std::vector<TrayMenuRow>& rows) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return nullptr;
    for (const TrayMenuRow& row : rows) {
        auto item = std::make_unique<DrawnItem>();
        item->row = row;
        item->row.children.clear();
        if (row.kind != TrayRowKind::Separator) item->text = RowText(row);
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_DATA;
        // Separators are owner-drawn too, so the paint path fills them with the theme's
        // background.
        info.fType = MFT_OWNERDRAW | (row.kind == TrayRowKind::Separator ? MFT_SEPARATOR : 0);
        info.fState = (row.grayed ? MFS_GRAYED : 0) | (row.checked ? MFS_CHECKED : 0);
        // The row's command becomes the item id that WM_COMMAND carries back to the window.
        info.wID = static_cast<UINT>(row.command);
        // The DrawnItem's address travels as item data. ItemOf checks it against g_items before it
        // is used.
        info.dwItemData = reinterpret_cast<ULONG_PTR>(item.get());
        if (row.kind == TrayRowKind::Submenu) {
            info.fMask |= MIIM_SUBMENU;
            // The child level's items are pushed into g_items before this row's own item, which is
            // pushed only after insertion.
            info.hSubMenu = BuildMenuLevel(row.children);
        }
        // Inserting by position at the current count appends the item.
        InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &info);
        // The unique_ptr keeps the item's address fixed when the vector grows, so the pointer
        // stored in the menu stays valid.
        g_items.push_back(std::move(item));
    }
    return menu;
}

// A linear search rather than a cast. Item data that does not belong to the current menu, such as
// another owner-drawn control or a menu already cleared, yields null.
const DrawnItem* ItemOf(ULONG_PTR data) {
    for (const auto& item : g_items) {
        if (reinterpret_cast<ULONG_PTR>(item.get()) == data) return item.get();
    }
    return nullptr;
}

// Measures with the body font on the screen DC. The width feeds MeasureTrayRow.
int BodyTextWidth(std::wstring_view text) {
    HDC dc = GetDC(nullptr);
    const int width = TextWidth(dc, text, CreateUiFont(kBodyTextHeight, kFontWeightNormal, false));
    ReleaseDC(nullptr, dc);
    return width;
}

void DrawGlyph(HDC dc, uint16_t glyph, int height, const UiRect& rect, ColorRef colour) {
    const wchar_t text[2] = {static_cast<wchar_t>(glyph), 0};
    DrawUiText(dc, text, rect, CreateGlyphFont(height), colour,
               DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void DrawHeader(HDC dc, const Palette& p, const UiRect& r, int dpi) {
    // The card is inset 8 on the left and right, 2 at the top and 8 at the bottom of the header
    // item, all in logical pixels.
    const UiRect card{r.left + 8, r.top + 2, r.right - 8, r.bottom - 8};
    FillRoundedRect(dc, card, 10, BlendColor(p.accent, p.surface, 10),
                    BlendColor(p.accent, p.surface, 32), p.background);
    // Loaded at its device size, placed and sized in logical pixels.
    if (HICON icon = LoadAppIcon(LogicalToDevice(40, dpi))) {
        // The 40-unit icon is centred vertically: card.top plus half of the card height left over
        // after the icon.
        DrawIconForDpi(dc, card.left + 16, card.top + (card.Height() - 40) / 2, 40, icon);
    }
    DrawUiText(dc, L"QuillSpring", {card.left + 70, card.top + 14, card.right - 12, card.top + 44},
               CreateUiFont(21, kFontWeightSemibold, true), p.text,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE);

    // Each connected device enters the status as the pair (has a name, is USB), in the menu's
    // order.
    std::vector<TrayStatusDevice> devices;
    for (const TrayDeviceEntry& device : g_devices)
        devices.push_back({!device.name.empty(), device.usb});
    const int bridge = static_cast<int>(UsbState().bridge_state.load());
    const TrayStatus status = TrayStatusFor(devices, bridge);
    std::wstring text;
    switch (status.kind) {
    case TrayStatus::Kind::OneDevice: {
        // OneDevice uses the first listed device. Its label and the USB or Wi-Fi word become the
        // two arguments.
        std::vector<std::wstring> args{g_devices[0].label,
                                       LoadUiString(g_devices[0].usb ? kStrUsb : kStrWifi)};
        text = FormatUiString(status.id, args);
        break;
    }
    case TrayStatus::Kind::Devices: {
        // The count is formatted for the locale and also picks the plural form. For three devices,
        // both the argument and the form come from 3.
        const std::wstring count = FormatLocaleInteger(static_cast<int64_t>(g_devices.size()));
        text = FormatUiPlural(status.id, static_cast<int64_t>(g_devices.size()),
                              std::span<const std::wstring>(&count, 1));
        break;
    }
    case TrayStatus::Kind::BridgeState:
        text = BridgeStateText(bridge, true);
        break;
    }
    // Ok maps to the ok colour and Muted to the muted one. Any other dot gets the warning colour.
    const ColorRef dot = status.dot == StatusDot::Ok      ? p.ok
                         : status.dot == StatusDot::Muted ? p.muted
                                                          : p.warning;
    // An 8 by 8 square with corner radius 4, giving a round dot to the left of the status line.
    FillRoundedRect(dc, {card.left + 71, card.top + 52, card.left + 79, card.top + 60}, 4, dot, dot,
                    BlendColor(p.accent, p.surface, 10));
    DrawUiText(dc, text, {card.left + 86, card.top + 46, card.right - 12, card.top + 66},
               CreateUiFont(13, kFontWeightNormal, false), p.muted,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

void DrawItem(HDC dc, const Palette& p, const DrawnItem& item, const UiRect& r, bool selected,
              bool disabled, bool checked) {
    const TrayMenuRow& row = item.row;
    // Rows in one group share a card. A row that is not its group's first extends the card 16 up,
    // and one that is not its last extends it 16 down. The clip then cuts these ends, so rounded
    // corners show only at the group's top and bottom.
    UiRect group{r.left + 8, r.top, r.right - 8, r.bottom};
    if (!row.group_top) group.top -= 16;
    if (!row.group_bottom) group.bottom += 16;
    FillRoundedRect(dc, group, 8, p.surface, p.border, p.background);
    // Text starts at 46 when there is a glyph column, else at 22. The divider starts at the same
    // x.
    const int text_left = r.left + (row.glyph ? 46 : 22);
    // Every row below its group's first gets a 1-unit divider across its top edge, inside the
    // card.
    if (!row.group_top) {
        HBRUSH line = CreateSolidBrush(p.border);
        const RECT divider = ToRect({text_left, r.top, r.right - 20, r.top + 1});
        FillRect(dc, &divider, line);
        DeleteObject(line);
    }
    // The hover highlight is drawn only on enabled rows.
    if (selected && !disabled) {
        const ColorRef hi = BlendColor(p.accent, p.surface, 14);
        FillRoundedRect(dc, {r.left + 12, r.top + 3, r.right - 12, r.bottom - 3}, 6, hi, hi,
                        p.surface);
    }
    const ColorRef disabled_colour = BlendColor(p.muted, p.surface, 60);
    if (row.glyph) {
        // Disabled glyphs are faded. The network-blocked command's glyph uses the warning colour,
        // and every other glyph the accent.
        const ColorRef colour = disabled                            ? disabled_colour
                                : row.command == kCmdNetworkBlocked ? p.warning
                                                                    : p.accent;
        DrawGlyph(dc, row.glyph, 15, {r.left + 16, r.top, r.left + 40, r.bottom}, colour);
    }
    const UiRect mark{r.right - 38, r.top, r.right - 16, r.bottom};
    // A check mark takes the right-hand slot before the submenu arrow, so a checked submenu row
    // shows only the check.
    if (checked) {
        DrawGlyph(dc, kGlyphCheck, 13, mark, disabled ? disabled_colour : p.accent);
    } else if (row.kind == TrayRowKind::Submenu) {
        DrawGlyph(dc, kGlyphSubmenu, 11, mark, p.muted);
    }
    DrawUiText(dc, item.text, {text_left, r.top, r.right - 42, r.bottom},
               CreateUiFont(13, kFontWeightNormal, false), disabled ? disabled_colour : p.text,
               DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
}

} // namespace

// The steps run in order: the state is read (refilling the device and paired lists), the menu is
// built, tracked modally, then destroyed. g_items is cleared before and after, so draw messages
// only ever find items of the menu on screen.
void ShowTrayMenu(HWND window, POINT at, const TrayMenuHooks& hooks) {
    g_items.clear();
    const std::vector<TrayMenuRow> rows = BuildTrayMenuModel(ReadMenuState(hooks));
    HMENU menu = BuildMenuLevel(rows);
    if (!menu) return;
    // One background brush serves every level through MIM_APPLYTOSUBMENUS. It is deleted only
    // after the menu is destroyed.
    HBRUSH background = CreateSolidBrush(ThemePalette().background);
    MENUINFO info{};
    info.cbSize = sizeof info;
    info.fMask = MIM_BACKGROUND | MIM_APPLYTOSUBMENUS;
    info.hbrBack = background;
    SetMenuInfo(menu, &info);
    // Bringing the window to the foreground before tracking, and posting WM_NULL after, is the
    // usual Win32 pairing that lets the menu close when the user clicks elsewhere.
    SetForegroundWindow(window);
    TrackPopupMenu(menu, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    PostMessageW(window, WM_NULL, 0, 0);
    // DestroyMenu also destroys the submenus attached to this menu.
    DestroyMenu(menu);
    DeleteObject(background);
    g_items.clear();
}

bool MeasureTrayMenuItem(HWND window, MEASUREITEMSTRUCT& measure) {
    if (measure.CtlType != ODT_MENU) return false;
    const DrawnItem* item = ItemOf(measure.itemData);
    if (!item) return false;
    // Separators and headers are sized without a text width. Every other row passes the body-text
    // width of its label.
    const bool text_sized =
        item->row.kind != TrayRowKind::Separator && item->row.kind != TrayRowKind::Header;
    const TrayItemSize size = MeasureTrayRow(item->row, text_sized ? BodyTextWidth(item->text) : 0);
    const int dpi = GetWindowDpi(window);
    // MeasureTrayRow works in logical pixels, while the system takes item sizes in device pixels
    // for the window's DPI.
    measure.itemWidth = static_cast<UINT>(LogicalToDevice(size.width, dpi));
    measure.itemHeight = static_cast<UINT>(LogicalToDevice(size.height, dpi));
    return true;
}

bool DrawTrayMenuItem(HWND window, const DRAWITEMSTRUCT& draw) {
    if (draw.CtlType != ODT_MENU) return false;
    const DrawnItem* item = ItemOf(draw.itemData);
    if (!item) return false;
    const int dpi = GetWindowDpi(window);
    // The paint DPI is set for the drawing helpers and set back to kBaseDpi once the item is
    // drawn.
    SetCurrentPaintDpi(dpi);
    const RECT& device = draw.rcItem;
    const int saved = SaveDC(draw.hDC);
    // Group cards reach past the item; only the item's own part is painted.
    IntersectClipRect(draw.hDC, device.left, device.top, device.right, device.bottom);
    // From here on, the DC works in logical units with its origin at the item's top-left corner,
    // which is why r starts at 0,0.
    const int mode = BeginDpiPaint(draw.hDC, dpi, device.left, device.top);
    const UiRect r{0, 0, DeviceToLogical(device.right - device.left, dpi),
                   DeviceToLogical(device.bottom - device.top, dpi)};
    const Palette p = ThemePalette();
    HBRUSH fill = CreateSolidBrush(p.background);
    const RECT all = ToRect(r);
    // The whole item is first filled with the menu background, covering whatever the system
    // painted.
    FillRect(draw.hDC, &all, fill);
    DeleteObject(fill);
    SetBkMode(draw.hDC, TRANSPARENT);
    const bool disabled = (draw.itemState & (ODS_GRAYED | ODS_DISABLED)) != 0;
    const TrayMenuRow& row = item->row;
    if (row.kind == TrayRowKind::Header) {
        DrawHeader(draw.hDC, p, r, dpi);
    } else if (row.note) {
        // Note rows are plain text in a smaller muted font, with no card or glyph.
        DrawUiText(draw.hDC, item->text, {r.left + 14, r.top, r.right - 8, r.bottom},
                   CreateUiFont(12, kFontWeightNormal, false), p.muted,
                   DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
    } else if (row.kind != TrayRowKind::Separator) {
        DrawItem(draw.hDC, p, *item, r, (draw.itemState & ODS_SELECTED) != 0, disabled,
                 (draw.itemState & ODS_CHECKED) != 0);
    }
    EndDpiPaint(draw.hDC, mode);
    RestoreDC(draw.hDC, saved);
    SetCurrentPaintDpi(kBaseDpi);
    // Without this the system paints its own submenu arrow over the item.
    ExcludeClipRect(draw.hDC, device.left, device.top, device.right, device.bottom);
    return true;
}

const std::vector<TrayDeviceEntry>& TrayDevices() {
    return g_devices;
}

const std::vector<TrayPairedDevice>& TrayPairedDevices() {
    return g_paired;
}

// Socket entries end through the session registry at once. USB entries only raise the Bye request,
// and the tick does the rest.
void DisconnectDevice(const TrayDeviceEntry& entry, uint64_t now_ms) {
    if (!entry.usb) {
        (void)SocketSessions().Disconnect(entry.session);
        return;
    }
    // The request names the session the user saw: should that one end first, the tick drops the
    // request and the next session is left alone.
    UsbProcessState& usb = UsbState();
    if (usb.driver_slot.Session() == entry.session) usb.bye.Raise(now_ms, entry.session);
}

} // namespace quillspring
