/*
 * Tests the tray menu model by rendering whole trees to text and comparing them. Tables of cases
 * also check command decoding, labels, UTF-16 cutting, the status line and row sizes. Describe
 * writes each row's text id, command, hex glyph and flags and indents children by two spaces. A
 * single string comparison therefore pins order, ids, notes and grouping at every level.
 */
#include "host/tray/tray_menu.h"

#include <gtest/gtest.h>

#include "host/tray/tray_ids.h"

namespace quillspring {
namespace {

// One line per row: "id/command/glyph/flags", children indented, for whole-menu comparisons.
std::string Describe(const std::vector<TrayMenuRow>& rows, const std::string& indent = "") {
    std::string text;
    for (const TrayMenuRow& row : rows) {
        // Only the numeric prefix is formatted into this buffer; literal text and arguments are
        // appended as strings, so their length does not depend on it.
        char line[96];
        if (row.kind == TrayRowKind::Separator) {
            text += indent + "---\n";
            continue;
        }
        std::snprintf(line, sizeof line, "%u/%d/%04X", row.text_id, row.command, row.glyph);
        // Headers print "header" in place of numbers, so their id and glyph are not compared.
        text += indent + (row.kind == TrayRowKind::Header ? "header" : line);
        if (!row.literal.empty()) text += " '" + row.literal + "'";
        for (const std::string& arg : row.args) text += " [" + arg + "]";
        if (row.grayed) text += " grayed";
        if (row.checked) text += " checked";
        if (row.note) text += " note";
        if (row.group_top) text += " top";
        if (row.group_bottom) text += " bottom";
        text += "\n";
        // Children follow their parent's line, two spaces deeper, with separators inside shown as
        // indented ---.
        if (row.kind == TrayRowKind::Submenu) text += Describe(row.children, indent + "  ");
    }
    return text;
}

// A default state has no update, network warning, devices, identity or Wintab status, so only the
// fixed rows remain. The two toggles set here show as checked on commands 1300 and 1305.
TEST(TrayMenuModel, QuietHostShowsTheFixedRows) {
    TrayMenuState state;
    state.toggles = {true, false, false, false, false, true, false};
    // Pair, reconnect and disconnect form one card; arrange through settings form the second, with
    // the toggles submenu in the middle; quit stands alone. Inside the submenu the note does not
    // open the group, so 3114 is top.
    EXPECT_EQ(Describe(BuildTrayMenuModel(state)),
              "header 'QuillSpring' grayed\n"
              "1007/1003/E701 top\n"
              "1008/1001/E72C\n"
              "1009/1005/E711 grayed bottom\n" // no device: grayed, no arrow
              "---\n"
              "1017/1010/E8A9 top\n"
              "1018/1002/E7F4\n"
              "1019/0/E9E9\n"
              "  1020/0/0000 grayed note\n"
              "  3114/1300/0000 checked top\n"
              "  3116/1301/0000\n"
              "  3118/1302/0000\n"
              "  3122/1303/0000\n"
              "  3107/1304/0000\n"
              "  3147/1305/0000 checked\n"
              "  3149/1306/0000 bottom\n"
              "  ---\n"
              "  1021/1006/0000 top bottom\n"
              "1022/1008/E768\n"
              "1025/1007/E713 bottom\n"
              "---\n"
              "1026/1004/E7E8 top bottom\n");
}

// Every optional block is on. The update row carries its version, and the network row is grayed
// while make-private runs. Disconnect becomes a submenu with command 0 and rows 1100 and 1101, the
// paired submenu lists one forget row, and the Wintab row is checked for "on".
TEST(TrayMenuModel, BusyHostShowsUpdateNetworkDevicesPairedAndWintab) {
    TrayMenuState state;
    state.update_version = "2.4.0";
    state.public_networks = true;
    state.make_private_running = true;
    state.device_labels = {"Pixel 8", "Wi-Fi 192.168.1.23"};
    state.identity_loaded = true;
    state.paired_names = {"Tab S9"};
    state.start_at_sign_in = true;
    state.wintab = WintabSlotStatus{"on", ""};
    // The paired submenu now ends the first card, so it carries bottom and disconnect does not;
    // update and network each form a one-row card.
    EXPECT_EQ(Describe(BuildTrayMenuModel(state)), "header 'QuillSpring' grayed\n"
                                                   "1005/1012/E896 [2.4.0] top bottom\n"
                                                   "---\n"
                                                   "1006/1009/E7BA grayed top bottom\n"
                                                   "---\n"
                                                   "1007/1003/E701 top\n"
                                                   "1008/1001/E72C\n"
                                                   "1009/0/E711\n"
                                                   "  0/1100/0000 'Pixel 8' top\n"
                                                   "  0/1101/0000 'Wi-Fi 192.168.1.23' bottom\n"
                                                   "  ---\n"
                                                   "  1010/1005/0000 top bottom\n"
                                                   "1014/0/E8EA bottom\n"
                                                   "  1016/1200/0000 [Tab S9] top bottom\n"
                                                   "---\n"
                                                   "1017/1010/E8A9 top\n"
                                                   "1018/1002/E7F4\n"
                                                   "1019/0/E9E9\n"
                                                   "  1020/0/0000 grayed note\n"
                                                   "  3114/1300/0000 top\n"
                                                   "  3116/1301/0000\n"
                                                   "  3118/1302/0000\n"
                                                   "  3122/1303/0000\n"
                                                   "  3107/1304/0000\n"
                                                   "  3147/1305/0000\n"
                                                   "  3149/1306/0000 bottom\n"
                                                   "  ---\n"
                                                   "  1021/1006/0000 top bottom\n"
                                                   "1022/1008/E768 checked\n"
                                                   "3124/1011/EDC6 checked\n"
                                                   "1025/1007/E713 bottom\n"
                                                   "---\n"
                                                   "1026/1004/E7E8 top bottom\n");
}

// Searches one level only; rows inside submenus are not found.
const TrayMenuRow* FindRow(const std::vector<TrayMenuRow>& rows, uint32_t text_id) {
    for (const TrayMenuRow& row : rows) {
        if (row.text_id == text_id) return &row;
    }
    return nullptr;
}

TEST(TrayMenuModel, PairedListAndWintabVariants) {
    TrayMenuState state;
    state.identity_loaded = true;
    auto rows = BuildTrayMenuModel(state);
    const TrayMenuRow* paired = FindRow(rows, 1014);
    ASSERT_NE(paired, nullptr);
    // With identity loaded but no names, the only child is the 1015 placeholder, marked as a note.
    ASSERT_EQ(paired->children.size(), 1u);
    EXPECT_EQ(paired->children[0].text_id, 1015u);
    EXPECT_TRUE(paired->children[0].note);

    // 150 names exceed the cap, so the list stops at 100 rows and forget id 1299.
    for (int i = 0; i < 150; ++i) state.paired_names.push_back("device " + std::to_string(i));
    rows = BuildTrayMenuModel(state);
    paired = FindRow(rows, 1014);
    ASSERT_EQ(paired->children.size(), kMaxForgetItems);
    EXPECT_EQ(paired->children.back().command, 1299) << "never reaches the toggles at 1300";

    // Without identity the paired submenu is gone entirely, not just emptied.
    state.identity_loaded = false;
    EXPECT_EQ(FindRow(BuildTrayMenuModel(state), 1014), nullptr);

    // state.wintab is still unset here, so no Wintab row is built.
    EXPECT_EQ(FindRow(BuildTrayMenuModel(state), 3124), nullptr) << "no status, no item";
    // A taken slot uses text 1023 with the vendor as its single argument and stays unchecked.
    state.wintab = WintabSlotStatus{"taken", ""};
    rows = BuildTrayMenuModel(state);
    const TrayMenuRow* taken = FindRow(rows, 1023);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->args, std::vector<std::string>{""}) << "empty vendor: 1024 in its place";
    EXPECT_FALSE(taken->checked);
}

// A second instance posts the connect-window command with the tray window's own number.
static_assert(kCmdConnectWindow == static_cast<int>(kTrayCommandConnectWindow));

// Probes each range boundary. 1013 decodes, 1000 and 1014 do not, and 1117 is disconnect index 17.
// Forget ends at 1299 and toggles at 1306, so 1307 is unknown.
TEST(TrayMenuCommands, IdsDecodeToTheirListsOnly) {
    struct Case {
        int id;
        TrayCommandKind kind;
        int index;
    };
    constexpr Case cases[] = {
        {1000, TrayCommandKind::Unknown, 0},    {1001, TrayCommandKind::Fixed, 1001},
        {1013, TrayCommandKind::Fixed, 1013},   {1014, TrayCommandKind::Unknown, 0},
        {1100, TrayCommandKind::Disconnect, 0}, {1117, TrayCommandKind::Disconnect, 17},
        {1200, TrayCommandKind::Forget, 0},     {1299, TrayCommandKind::Forget, 99},
        {1300, TrayCommandKind::Toggle, 0},     {1306, TrayCommandKind::Toggle, 6},
        {1307, TrayCommandKind::Unknown, 0},
    };
    for (const Case& c : cases) {
        const DecodedTrayCommand decoded = DecodeTrayCommand(c.id);
        EXPECT_EQ(decoded.kind, c.kind) << c.id;
        // An unknown result leaves the index at its default, so the index is compared only for
        // known kinds.
        if (c.kind != TrayCommandKind::Unknown) {
            EXPECT_EQ(decoded.index, c.index) << c.id;
        }
    }
}

// A name wins over the USB flag and address, a nameless USB device ignores its address, and an
// 80-character name is cut to 63 units.
TEST(TrayMenuLabels, DevicesAndPairedNames) {
    EXPECT_EQ(DeviceLabel("Pixel 8", true, ""), (TrayText{0, "Pixel 8"}));
    EXPECT_EQ(DeviceLabel("", true, "1.2.3.4"), (TrayText{1011, ""}));
    EXPECT_EQ(DeviceLabel("", false, "192.168.1.23"), (TrayText{1013, "192.168.1.23"}));
    EXPECT_EQ(DeviceLabel("", false, ""), (TrayText{1012, ""}));
    EXPECT_EQ(DeviceLabel(std::string(80, 'a'), false, "").text, std::string(63, 'a'));
    // 62 ASCII units and a character outside the BMP (two units): the pair does not fit in 63.
    EXPECT_EQ(CutUtf8ToUtf16Units(std::string(62, 'a') + "\xF0\x9F\x96\x8A", 63),
              std::string(62, 'a'));
    // A two-byte and a three-byte sequence cost one unit each, so both fit in 2 units and all five
    // bytes are kept.
    EXPECT_EQ(CutUtf8ToUtf16Units("\xC3\xA4\xE4\xB8\xAD", 2), "\xC3\xA4\xE4\xB8\xAD");
    // Alias, then label, then fingerprint, each used only when all before it are empty.
    EXPECT_EQ(PairedShownName("Desk", "Tab", "fp"), "Desk");
    EXPECT_EQ(PairedShownName("", "Tab", "fp"), "Tab");
    EXPECT_EQ(PairedShownName("", "", "fp"), "fp");
}

// Without devices the text follows the bridge state: 0 gives 220 with a muted dot, 4 gives 224
// with a warning. One device picks 1003 when named and 1002 otherwise, whatever its USB flag; two
// devices use 8000.
TEST(TrayMenuStatus, DependsOnTheDevicesAndTheBridgeState) {
    const TrayStatus searching = TrayStatusFor({}, 0);
    EXPECT_EQ(searching.kind, TrayStatus::Kind::BridgeState);
    EXPECT_EQ(searching.id, 220u);
    EXPECT_EQ(searching.dot, StatusDot::Muted);
    const TrayStatus waiting = TrayStatusFor({}, 4);
    EXPECT_EQ(waiting.id, 224u);
    EXPECT_EQ(waiting.dot, StatusDot::Warning);
    const TrayStatus usb = TrayStatusFor({{true, true}}, 2);
    EXPECT_EQ(usb.id, 1003u); // "Connected · Pixel 8 · USB"
    EXPECT_EQ(usb.dot, StatusDot::Ok);
    EXPECT_EQ(TrayStatusFor({{false, false}}, 2).id, 1002u);
    const TrayStatus two = TrayStatusFor({{true, true}, {false, false}}, 2);
    EXPECT_EQ(two.kind, TrayStatus::Kind::Devices);
    EXPECT_EQ(two.id, 8000u);
}

// Separators and headers ignore the text width, and a note keeps the minimum width. A glyph row
// crosses 284 between widths 196 and 197 (196 + 42 + 46 = 284), and a glyph-less row with 221
// gives 221 + 42 + 22 = 285.
TEST(TrayMenuSizes, FixedHeightsAndWidthFromTheText) {
    TrayMenuRow separator;
    separator.kind = TrayRowKind::Separator;
    TrayMenuRow header;
    header.kind = TrayRowKind::Header;
    TrayMenuRow note;
    // The note flag is set by hand here, since MarkTrayMenuGroups is not run on these rows.
    note.note = true;
    TrayMenuRow glyph;
    glyph.glyph = 0xE701;
    TrayMenuRow plain;
    EXPECT_EQ(MeasureTrayRow(separator, 500), (TrayItemSize{284, 8}));
    EXPECT_EQ(MeasureTrayRow(header, 500), (TrayItemSize{284, 90}));
    EXPECT_EQ(MeasureTrayRow(note, 100), (TrayItemSize{284, 26}));
    EXPECT_EQ(MeasureTrayRow(glyph, 196), (TrayItemSize{284, 36}));
    EXPECT_EQ(MeasureTrayRow(glyph, 197), (TrayItemSize{285, 36}));
    EXPECT_EQ(MeasureTrayRow(plain, 221), (TrayItemSize{285, 36}));
}

} // namespace
} // namespace quillspring
