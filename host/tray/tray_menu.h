// The tray menu as data: which rows it shows for one snapshot of the host's state, their texts
// (string ids and arguments), commands, glyphs and states, the card groups the owner-drawn menu
// paints, the item sizes, the header's status line and the decoding of command ids. Pure
// functions; the tray thread turns the rows into a menu.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillspring {

// WM_COMMAND ids of the tray window.
enum TrayMenuCommand : int {
    kCmdReconnect = 1001,
    kCmdForce120Hz = 1002,
    kCmdPairWireless = 1003,
    kCmdQuit = 1004,
    kCmdDisconnectAll = 1005,
    kCmdOpenSettingsFile = 1006,
    kCmdSettings = 1007,
    kCmdStartAtSignIn = 1008,
    kCmdNetworkBlocked = 1009,
    kCmdArrangeDisplays = 1010,
    kCmdWintabSlot = 1011,
    kCmdDownloadUpdate = 1012,
    kCmdConnectWindow = 1013,
    kCmdDisconnectFirst = 1100, // + device index
    kCmdForgetFirst = 1200,     // + paired-device index
    kCmdToggleFirst = 1300,     // + quick-toggle row
};

// Forget items stop here, so that their ids never reach the quick toggles at 1300; the settings
// window manages any further paired devices.
inline constexpr size_t kMaxForgetItems = 100;

struct QuickToggle {
    uint32_t text_id;
    const char* settings_key;
};
inline constexpr std::array<QuickToggle, 7> kQuickToggles = {{
    {3114, "stylus"},
    {3116, "penHid"},
    {3118, "wintab"},
    {3122, "macro"},
    {3107, "commitRes"},
    {3147, "keepAwake"},
    {3149, "keepDisplayAwake"},
}};

enum class TrayCommandKind { Unknown, Fixed, Disconnect, Forget, Toggle };
struct DecodedTrayCommand {
    TrayCommandKind kind = TrayCommandKind::Unknown;
    int index = 0; // the fixed command's id, or the list index
};
DecodedTrayCommand DecodeTrayCommand(int id);

enum class TrayRowKind { Header, Item, Separator, Submenu };

struct TrayMenuRow {
    TrayRowKind kind = TrayRowKind::Item;
    uint32_t text_id = 0;          // 0: the literal text
    std::string literal;           // the header's product name
    std::vector<std::string> args; // %1.. of the text, UTF-8
    int command = 0;
    uint16_t glyph = 0;
    bool grayed = false;
    bool checked = false;
    // Filled by MarkTrayMenuGroups.
    bool note = false;
    bool group_top = false;
    bool group_bottom = false;
    std::vector<TrayMenuRow> children;

    bool Selectable() const {
        return kind != TrayRowKind::Separator && kind != TrayRowKind::Header && !note;
    }
};

struct WintabSlotStatus {
    std::string status; // "on", "off", "taken", "error"
    std::string vendor;
};

// What the menu shows, read when it opens.
struct TrayMenuState {
    std::string update_version; // empty: no newer version known
    bool public_networks = false;
    bool make_private_running = false;
    std::vector<std::string> device_labels; // the connected devices' labels, UTF-8
    bool identity_loaded = false;
    std::vector<std::string> paired_names; // shown names
    std::array<bool, kQuickToggles.size()> toggles{};
    bool start_at_sign_in = false;
    std::optional<WintabSlotStatus> wintab;
};

// The top level's rows in order, groups and notes marked.
std::vector<TrayMenuRow> BuildTrayMenuModel(const TrayMenuState& state);
// Marks notes and the first and last selectable item of every run (each level on its own).
void MarkTrayMenuGroups(std::vector<TrayMenuRow>& rows);

// A connected device's label: its name (at most 63 UTF-16 units) when it has one; else "USB
// device" (1011), "Wi-Fi %1" (1013) with the peer's address, or "Wi-Fi device" (1012).
struct TrayText {
    uint32_t id = 0; // 0: `text` as it is
    std::string text;
    friend bool operator==(const TrayText&, const TrayText&) = default;
};
TrayText DeviceLabel(std::string_view name, bool usb, std::string_view peer_address);
// A paired device's shown name: alias, else label, else fingerprint.
std::string PairedShownName(std::string_view alias, std::string_view label,
                            std::string_view fingerprint);
// The first `units` UTF-16 units of a UTF-8 text, never splitting a character.
std::string CutUtf8ToUtf16Units(std::string_view text, size_t units);

// The header's status line.
enum class StatusDot { Ok, Muted, Warning };
struct TrayStatus {
    enum class Kind { BridgeState, OneDevice, Devices } kind = Kind::BridgeState;
    uint32_t id = 0; // 1002 / 1003, the capitalised state's id, or the plural family 8000
    StatusDot dot = StatusDot::Muted;
};
struct TrayStatusDevice {
    bool named = false;
    bool usb = false;
};
TrayStatus TrayStatusFor(const std::vector<TrayStatusDevice>& devices, int bridge_state);

// Sizes in logical pixels; text_width is the item's text measured in the 13-pixel UI font.
struct TrayItemSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const TrayItemSize&, const TrayItemSize&) = default;
};
TrayItemSize MeasureTrayRow(const TrayMenuRow& row, int text_width);

// Glyph code points of the menu (Segoe MDL2 Assets).
inline constexpr uint16_t kGlyphCheck = 0xE73E;
inline constexpr uint16_t kGlyphSubmenu = 0xE76C;

} // namespace quillspring
