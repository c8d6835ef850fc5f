/*
 * Turns the pair window's inputs into numbers: rows and sizes in logical pixels, the QR module
 * grid, card and button rectangles, the status line's choice and the close countdown.
 * ComputePairLayout produces the PairLayout that every geometry helper takes. The code's size
 * feeds each row below it, and the measured text heights h1 and h2 shift the rows. PairCountdown
 * holds the only state here: a device baseline and a tick counter, fed one device count per tick.
 */
#include "host/windows/pair_window_model.h"

#include <algorithm>

namespace quillspring {

PairLayout ComputePairLayout(bool connect_mode, uint32_t qr_size, int h1, int h2) {
    PairLayout layout;
    layout.width = connect_mode ? kConnectWindowWidth : kPairWindowWidth;
    if (qr_size > 0) {
        // Adds four blank modules on each side for the quiet zone. Modules are then sized to fit
        // about 220 px but never below 2 px. Example: 33 modules gives quiet 41, module 220/41 = 5
        // and code 205. 105 modules gives 220/113 = 1, raised to 2, so code 226.
        const int quiet = static_cast<int>(qr_size) + 8;
        layout.module = std::max(2, 220 / quiet);
        layout.code = quiet * layout.module;
    }
    // Each row is stacked below the previous one. With h1 54, h2 36 and a 33-module code: code_top
    // 230, separator 451, status_top 493, card_bottom 541, footer_top 557, client_height 621.
    // Without a code, code keeps its default of 96.
    layout.code_top = h1 + 176;
    layout.separator = layout.code_top + layout.code + 16;
    layout.status_top = layout.separator + 42;
    layout.card_bottom = layout.status_top + 48;
    layout.footer_top = layout.status_top + 64;
    layout.client_height = layout.footer_top + h2 + 28;
    return layout;
}

int PairWifiCardLeft(bool connect_mode) {
    return connect_mode ? 372 : 28;
}

// Centres the code in a 324-wide card, with integer division rounding down. Card 372 and code 205
// give (744 + 324 - 205) / 2 = 431.
int PairCodeLeft(int card_left, const PairLayout& layout) {
    return (card_left + card_left + kPairCardWidth - layout.code) / 2;
}

// The +4 skips the quiet zone, so with 5-px modules module (0,0) starts 20 px right of and below
// the code's corner.
UiRect QrModuleRect(int code_left, const PairLayout& layout, uint32_t row, uint32_t column) {
    const int m = layout.module;
    const int x = code_left + (static_cast<int>(column) + 4) * m;
    const int y = layout.code_top + (static_cast<int>(row) + 4) * m;
    return {x, y, x + m, y + m};
}

UiRect PairBlockedLineArea(int card_left, const PairLayout& layout) {
    // The area is one pixel inside the card's left edge, 322 wide and 47 high, ending one row
    // above card_bottom.
    return {card_left + 1, layout.status_top, card_left + 323, layout.status_top + 47};
}

UiRect PairDoneButton(int width, int footer_top, int h2) {
    // The button is 116 wide and 36 high, 28 from the right edge, and centred on the footer's text
    // height. With h2 54 its top sits 9 below footer_top.
    const int top = footer_top + (h2 - 36) / 2;
    return {width - 144, top, width - 28, top + 36};
}

int ConnectedDeviceCount(bool usb_streaming, int dialled_sessions) {
    return (usb_streaming ? 1 : 0) + std::max(0, dialled_sessions);
}

// Checked in order: a down listener wins over everything and wifi_on picks its text; then any
// device; then a blocked network; else the idle text. A held device switches the plural's state
// text and turns the dot to Warning.
PairStatusLine ChoosePairStatusLine(bool listener_up, bool wifi_on, int devices, int held,
                                    bool wifi_blocked) {
    if (!listener_up && !wifi_on) return {1305, false, 0, 0, StatusRole::Warning};
    if (!listener_up) return {1306, false, 0, 0, StatusRole::Warning};
    if (devices > 0) {
        return {8008, true, devices, held > 0 ? 204u : 202u,
                held > 0 ? StatusRole::Warning : StatusRole::Ok};
    }
    if (wifi_blocked) return {1500, false, 0, 0, StatusRole::Warning};
    return {1307, false, 0, 0, StatusRole::Accent};
}

StatusRole UsbStatusRole(int bridge_state) {
    if (bridge_state == 2) return StatusRole::Ok;
    return bridge_state == 0 ? StatusRole::Accent : StatusRole::Warning;
}

PairCountdown::Tick PairCountdown::OnTick(int count) {
    Tick tick;
    // The baseline follows the count down, so after a device leaves, a later arrival above the new
    // lower count still starts the countdown.
    if (count < baseline_) baseline_ = count;
    // Starting at 3 and decrementing on the same tick gives 2. The next ticks give 1 and then 0,
    // so close comes on the second tick after the arrival. A count back at or below the baseline
    // cancels the countdown first.
    if (countdown_ == -1 && count > baseline_) {
        countdown_ = kStart;
        tick.connected = true;
    } else if (countdown_ >= 0 && count <= baseline_) {
        countdown_ = -1;
        tick.dropped = true;
    }
    if (countdown_ > 0) {
        --countdown_;
        tick.close = countdown_ == 0;
    }
    return tick;
}

std::wstring TrayHintMarkerPath(std::wstring_view settings_path) {
    // Either separator counts. A bare file name yields ".", and a backslash is always appended,
    // even after a folder given with '/'.
    const size_t cut = settings_path.find_last_of(L"\\/");
    const std::wstring folder =
        cut == std::wstring_view::npos ? L"." : std::wstring(settings_path.substr(0, cut));
    return folder + L"\\tray-hint-shown";
}

} // namespace quillspring
