// The pair/connect window: the pairing QR code with the PC's LAN address and port, the Wi-Fi
// tier's status and, in connect mode, the USB cable card beside it. It closes itself two ticks
// after a new device connects; its first close ever shows the tray hint balloon.
//
// Tray thread only: the window, its state and its sources belong to that thread. The sources are
// set once at start-up (tests set fakes); an empty member reads as nothing, zero or false.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace quillspring {

inline constexpr wchar_t kPairWindowClass[] = L"QuillSpringBridgePair";

// What devices scan: the LAN address (empty without one), the port and the pairing URL.
struct PairingAddress {
    std::string address;
    uint16_t port = 0;
    std::string url;
};

struct PairWindowSources {
    std::function<PairingAddress()> pairing_address;
    std::function<int()> dialled_sessions; // socket sessions whose display driver is dialled
    std::function<int()> held_sessions;
    std::function<bool()> listener_up;
    std::function<bool()> wifi_on;   // as loaded at start
    std::function<bool()> wifi_only; // as loaded at start
    std::function<int()> usb_bridge_state;
    std::function<bool()> wifi_blocked;
    std::function<void()> show_network_blocked_window;
    std::function<void()> maybe_show_network_blocked_window;
    std::function<std::wstring()> settings_file_path;
    std::function<bool()> tray_exists;
    // The tray hint: an information balloon whose click opens the settings window; false when
    // there is no tray window.
    std::function<bool(const std::wstring& text)> show_hint_balloon;
};
void SetPairWindowSources(PairWindowSources sources);

// Opens the window, or brings the open one forward (its mode stays). Connect mode falls back to
// pair mode when the host runs Wi-Fi only.
void ShowPairWindow(bool connect_mode);
HWND PairWindowHandle(); // null while closed
// The tray hint (once per process and, through the marker file, once per installation), then
// the window goes.
void ClosePairWindow(HWND window);

} // namespace quillspring
