/*
 * Builds the tray menu as a tree of rows from one TrayMenuState snapshot. Optional blocks (update,
 * public-network warning, device and paired submenus, Wintab row) are added only when the state
 * calls for them, then notes and card groups are marked on each level. Command ids come from fixed
 * ranges, so DecodeTrayCommand can map a clicked id back to a fixed command or a list index.
 * Helpers beside the model choose device and paired labels, cut UTF-8 by UTF-16 length, pick the
 * header's status line and measure rows.
 */
#include "host/tray/tray_menu.h"

#include <algorithm>

#include "host/windows/ui_kit.h"

namespace quillspring {
namespace {

TrayMenuRow Item(uint32_t text_id, int command, uint16_t glyph) {
    TrayMenuRow row;
    row.text_id = text_id;
    row.command = command;
    row.glyph = glyph;
    return row;
}

TrayMenuRow Separator() {
    TrayMenuRow row;
    row.kind = TrayRowKind::Separator;
    return row;
}

TrayMenuRow Submenu(uint32_t text_id, uint16_t glyph, std::vector<TrayMenuRow> children) {
    TrayMenuRow row;
    row.kind = TrayRowKind::Submenu;
    row.text_id = text_id;
    row.glyph = glyph;
    row.children = std::move(children);
    return row;
}

// One item per connected device, with command 1100 plus its index and the label as literal text
// (text id 0), then a separator and a disconnect-all item.
std::vector<TrayMenuRow> DeviceRows(const std::vector<std::string>& labels) {
    std::vector<TrayMenuRow> rows;
    for (size_t n = 0; n < labels.size(); ++n) {
        TrayMenuRow row = Item(0, kCmdDisconnectFirst + static_cast<int>(n), 0);
        row.literal = labels[n];
        rows.push_back(std::move(row));
    }
    rows.push_back(Separator());
    rows.push_back(Item(1010, kCmdDisconnectAll, 0));
    return rows;
}

std::vector<TrayMenuRow> PairedRows(const std::vector<std::string>& names) {
    std::vector<TrayMenuRow> rows;
    // Capped at kMaxForgetItems, so 150 names give 100 rows and the last forget id is 1299.
    const size_t shown = std::min(names.size(), kMaxForgetItems);
    for (size_t n = 0; n < shown; ++n) {
        TrayMenuRow row = Item(1016, kCmdForgetFirst + static_cast<int>(n), 0);
        row.args = {names[n]};
        rows.push_back(std::move(row));
    }
    // With no paired names, a grayed, command-less row stands in; MarkTrayMenuGroups later makes
    // it a note.
    if (rows.empty()) {
        TrayMenuRow none = Item(1015, 0, 0);
        none.grayed = true;
        rows.push_back(std::move(none));
    }
    return rows;
}

std::vector<TrayMenuRow> ToggleRows(const TrayMenuState& state) {
    std::vector<TrayMenuRow> rows;
    // This grayed row has no command, so it becomes a note and the first toggle opens the group.
    TrayMenuRow note = Item(1020, 0, 0);
    note.grayed = true;
    rows.push_back(std::move(note));
    for (size_t i = 0; i < kQuickToggles.size(); ++i) {
        TrayMenuRow row = Item(kQuickToggles[i].text_id, kCmdToggleFirst + static_cast<int>(i), 0);
        // Toggle i gets command 1300 + i and its check from state.toggles[i], in kQuickToggles
        // order.
        row.checked = state.toggles[i];
        rows.push_back(std::move(row));
    }
    rows.push_back(Separator());
    rows.push_back(Item(1021, kCmdOpenSettingsFile, 0));
    return rows;
}

TrayMenuRow WintabRow(const WintabSlotStatus& slot) {
    TrayMenuRow row = Item(3124, kCmdWintabSlot, 0xEDC6);
    // For "taken" the text switches to 1023 with the vendor as its only argument, passed as is.
    if (slot.status == "taken") {
        row.text_id = 1023;
        row.args = {slot.vendor}; // empty: "another driver" (1024) in its place
    }
    // Checked only for "on"; "off", "taken", "error" or anything else leaves it unchecked.
    row.checked = slot.status == "on";
    return row;
}

} // namespace

DecodedTrayCommand DecodeTrayCommand(int id) {
    // Fixed ids form the contiguous range 1001 to 1013 and decode to themselves as the index.
    if (id >= kCmdReconnect && id <= kCmdConnectWindow) return {TrayCommandKind::Fixed, id};
    // Disconnect ids run up to the forget base, so any of 1100 to 1199 decodes, whatever the
    // number of devices.
    if (id >= kCmdDisconnectFirst && id < kCmdForgetFirst) {
        return {TrayCommandKind::Disconnect, id - kCmdDisconnectFirst};
    }
    // Forget stops at 1299 and toggles at 1300 plus the toggle count minus one, here 1306.
    // Anything else, such as 1000 or 1014, gives Unknown with index 0.
    if (id >= kCmdForgetFirst && id < kCmdForgetFirst + static_cast<int>(kMaxForgetItems)) {
        return {TrayCommandKind::Forget, id - kCmdForgetFirst};
    }
    if (id >= kCmdToggleFirst && id < kCmdToggleFirst + static_cast<int>(kQuickToggles.size())) {
        return {TrayCommandKind::Toggle, id - kCmdToggleFirst};
    }
    return {};
}

std::vector<TrayMenuRow> BuildTrayMenuModel(const TrayMenuState& state) {
    std::vector<TrayMenuRow> rows;
    TrayMenuRow header;
    header.kind = TrayRowKind::Header;
    header.literal = "QuillSpring";
    header.grayed = true;
    rows.push_back(std::move(header));
    if (!state.update_version.empty()) {
        TrayMenuRow update = Item(1005, kCmdDownloadUpdate, 0xE896);
        update.args = {state.update_version};
        rows.push_back(std::move(update));
        rows.push_back(Separator());
    }
    if (state.public_networks) {
        TrayMenuRow blocked = Item(1006, kCmdNetworkBlocked, 0xE7BA);
        // The row stays visible while the make-private action runs but is grayed, so it cannot be
        // chosen again until the state clears.
        blocked.grayed = state.make_private_running;
        rows.push_back(std::move(blocked));
        rows.push_back(Separator());
    }
    rows.push_back(Item(1007, kCmdPairWireless, 0xE701));
    rows.push_back(Item(1008, kCmdReconnect, 0xE72C));
    // With no devices, disconnect is a grayed plain item rather than an empty submenu; otherwise
    // the same text and glyph open the per-device list.
    if (state.device_labels.empty()) {
        TrayMenuRow disconnect = Item(1009, kCmdDisconnectAll, 0xE711);
        disconnect.grayed = true;
        rows.push_back(std::move(disconnect));
    } else {
        rows.push_back(Submenu(1009, 0xE711, DeviceRows(state.device_labels)));
    }
    // The paired submenu appears whenever the identity is loaded, even with no names (then it
    // holds the placeholder).
    if (state.identity_loaded) {
        rows.push_back(Submenu(1014, 0xE8EA, PairedRows(state.paired_names)));
    }
    rows.push_back(Separator());
    rows.push_back(Item(1017, kCmdArrangeDisplays, 0xE8A9));
    rows.push_back(Item(1018, kCmdForce120Hz, 0xE7F4));
    rows.push_back(Submenu(1019, 0xE9E9, ToggleRows(state)));
    TrayMenuRow sign_in = Item(1022, kCmdStartAtSignIn, 0xE768);
    sign_in.checked = state.start_at_sign_in;
    rows.push_back(std::move(sign_in));
    if (state.wintab) rows.push_back(WintabRow(*state.wintab));
    rows.push_back(Item(1025, kCmdSettings, 0xE713));
    rows.push_back(Separator());
    rows.push_back(Item(1026, kCmdQuit, 0xE7E8));
    // Groups are marked last, once every row and child exists, because each mark depends on its
    // neighbours.
    MarkTrayMenuGroups(rows);
    return rows;
}

void MarkTrayMenuGroups(std::vector<TrayMenuRow>& rows) {
    for (TrayMenuRow& row : rows) {
        // A note is a grayed item without a command. Notes, separators and headers are not
        // selectable, so they split groups.
        row.note = row.kind == TrayRowKind::Item && row.command == 0 && row.grayed;
        if (!row.children.empty()) MarkTrayMenuGroups(row.children);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].Selectable()) continue;
        // Top when first on its level or after a non-selectable row, bottom likewise toward the
        // end. A lone selectable row between separators, such as quit, is both.
        rows[i].group_top = i == 0 || !rows[i - 1].Selectable();
        rows[i].group_bottom = i + 1 == rows.size() || !rows[i + 1].Selectable();
    }
}

std::string CutUtf8ToUtf16Units(std::string_view text, size_t units) {
    size_t used = 0;
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte gives the sequence length. A 4-byte sequence needs a UTF-16 surrogate pair
        // (cost 2) and shorter ones need one unit. Bytes below 0xC0 count as one-byte characters.
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const size_t cost = length == 4 ? 2 : 1;
        // Stops before a character that exceeds the budget or runs past the text's end, so no
        // sequence is split. For example, 62 ASCII bytes and a 4-byte character with units 63 keep
        // 62 bytes, since 62 + 2 > 63.
        if (used + cost > units || at + length > text.size()) break;
        used += cost;
        at += length;
    }
    return std::string(text.substr(0, at));
}

TrayText DeviceLabel(std::string_view name, bool usb, std::string_view peer_address) {
    // A name wins over the USB flag and the address.
    if (!name.empty()) return {0, CutUtf8ToUtf16Units(name, 63)};
    if (usb) return {1011, {}};
    // Only a non-USB device shows its address; a USB device without a name ignores it.
    if (!peer_address.empty()) return {1013, std::string(peer_address)};
    return {1012, {}};
}

std::string PairedShownName(std::string_view alias, std::string_view label,
                            std::string_view fingerprint) {
    if (!alias.empty()) return std::string(alias);
    if (!label.empty()) return std::string(label);
    return std::string(fingerprint);
}

TrayStatus TrayStatusFor(const std::vector<TrayStatusDevice>& devices, int bridge_state) {
    if (devices.size() == 1) {
        // Exactly one device: text 1003 when it is named, else 1002, with an Ok dot.
        return {TrayStatus::Kind::OneDevice, devices[0].named ? 1003u : 1002u, StatusDot::Ok};
    }
    if (devices.size() > 1) return {TrayStatus::Kind::Devices, 8000, StatusDot::Ok};
    // No device: the bridge state's text, or 0 when it has none. State 0 gets a muted dot and any
    // other state a warning.
    return {TrayStatus::Kind::BridgeState, BridgeStateTextId(bridge_state, true).value_or(0),
            bridge_state == 0 ? StatusDot::Muted : StatusDot::Warning};
}

TrayItemSize MeasureTrayRow(const TrayMenuRow& row, int text_width) {
    if (row.kind == TrayRowKind::Separator) return {284, 8};
    if (row.kind == TrayRowKind::Header) return {284, 90};
    // Text width plus 42, plus 46 with a glyph or 22 without, never below 284. A glyph row with
    // text 196 gives exactly 284 and with 197 gives 285.
    const int wanted = text_width + 42 + (row.glyph != 0 ? 46 : 22);
    // Notes are 26 high; other items and submenus are 36.
    return {std::max(284, wanted), row.note ? 26 : 36};
}

} // namespace quillspring
