// The pair/connect window as numbers and rules: its layout in logical pixels, the QR code's
// geometry, the Wi-Fi status line's choice, the close countdown after a device connects, the
// device count it watches, the tray-hint marker's path and the hit tests. Portable; the window
// itself is pair_window_win.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/windows/ui_kit.h"

namespace quillspring {

inline constexpr int kPairWindowWidth = 380;    // pair mode: the Wi-Fi card
inline constexpr int kConnectWindowWidth = 724; // connect mode: USB and Wi-Fi cards
inline constexpr int kPairCardWidth = 324;
inline constexpr int kPairCardTop = 84;
inline constexpr int kPairMinimumText = 36;
inline constexpr int kPairBodyWidth = 284;

// Rows and sizes for a code of qr_size modules per side (0: no code), body height h1 and footer
// height h2.
struct PairLayout {
    int width = 0;
    int module = 0; // pixels per module; 0 without a code
    int code = 96;  // Q: the code's size with its quiet zone
    int code_top = 0;
    int separator = 0;   // yA
    int status_top = 0;  // yB
    int card_bottom = 0; // yB + 48
    int footer_top = 0;  // F
    int client_height = 0;
    friend bool operator==(const PairLayout&, const PairLayout&) = default;
};
PairLayout ComputePairLayout(bool connect_mode, uint32_t qr_size, int h1, int h2);

// The cards' left edges: pair mode the Wi-Fi card at 28; connect mode USB at 28, Wi-Fi at 372.
int PairWifiCardLeft(bool connect_mode);
inline constexpr int kPairUsbCardLeft = 28;
// The code's left edge in a card.
int PairCodeLeft(int card_left, const PairLayout& layout);
// The dark square of module (row, column) inside the quiet zone.
UiRect QrModuleRect(int code_left, const PairLayout& layout, uint32_t row, uint32_t column);

// The Wi-Fi card's blocked-line area and the Done button.
UiRect PairBlockedLineArea(int card_left, const PairLayout& layout);
UiRect PairDoneButton(int width, int footer_top, int h2);

// The devices the window counts: the USB device while it streams, and the socket sessions whose
// display driver is dialled (a connection still in admission or pairing is no device yet).
int ConnectedDeviceCount(bool usb_streaming, int dialled_sessions);

enum class StatusRole { Ok, Accent, Warning };
// The Wi-Fi status line: a string, or (devices > 0) plural family 8008 for the count with the
// state text 204 "waiting for display driver" or 202 "streaming".
struct PairStatusLine {
    uint32_t id = 0;
    bool plural = false;
    int64_t count = 0;
    uint32_t state_id = 0; // %2 of the plural text
    StatusRole dot = StatusRole::Accent;
    friend bool operator==(const PairStatusLine&, const PairStatusLine&) = default;
};
PairStatusLine ChoosePairStatusLine(bool listener_up, bool wifi_on, int devices, int held,
                                    bool wifi_blocked);
// The USB card's dot: ok streaming (2), accent searching (0), warning otherwise.
StatusRole UsbStatusRole(int bridge_state);

// Closes the window on the second tick after the one that saw a new device; a device leaving
// before then cancels it.
class PairCountdown {
public:
    static constexpr int kStart = 3;
    void Open(int count) {
        baseline_ = count;
        countdown_ = -1;
    }
    struct Tick {
        bool close = false;
        bool connected = false; // log "device connected, closing in 3 s"
        bool dropped = false;   // log "device dropped, staying open"
    };
    Tick OnTick(int count);
    int countdown() const { return countdown_; }
    int baseline() const { return baseline_; }

private:
    int baseline_ = 0;
    int countdown_ = -1;
};

// "tray-hint-shown" beside settings.json: the folder part of the path (before its last '\' or
// '/', else "."), a backslash and the name.
std::wstring TrayHintMarkerPath(std::wstring_view settings_path);

} // namespace quillspring
