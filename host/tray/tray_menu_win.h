// The tray menu on screen: built afresh from the host's state at every click, owner-drawn with the
// drawing kit, tracked at the cursor and thrown away when it closes. It also keeps the two lists
// its commands act on (connected and paired devices, as the user saw them) and ends devices'
// connections. Tray thread only.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillspring {

// What the menu reads from parts of the host built elsewhere; an empty member counts as "no".
struct TrayMenuHooks {
    std::function<std::string()> available_update; // a newer version, or empty
    std::function<bool()> public_networks;         // Wi-Fi blocked by a Public network now
    std::function<bool()> make_private_running;
};

// One connected device as the menu listed it.
struct TrayDeviceEntry {
    bool usb = false;
    uint64_t session = 0; // the socket registry's entry id, or the USB slot's session number
    std::string name;     // the device's client name, UTF-8, may be empty
    std::wstring label;   // what the menu shows
};

// Builds, tracks and destroys the menu at the point (screen pixels); the chosen command arrives
// as WM_COMMAND afterwards.
void ShowTrayMenu(HWND window, POINT at, const TrayMenuHooks& hooks);
// WM_MEASUREITEM and WM_DRAWITEM of the menu's items; false for anything else.
bool MeasureTrayMenuItem(HWND window, MEASUREITEMSTRUCT& measure);
bool DrawTrayMenuItem(HWND window, const DRAWITEMSTRUCT& draw);

// The lists of the last menu.
const std::vector<TrayDeviceEntry>& TrayDevices();
struct TrayPairedDevice {
    std::string fingerprint;
    std::string label;
    std::string shown; // alias, else label, else fingerprint
};
const std::vector<TrayPairedDevice>& TrayPairedDevices();

// Ends one device's connection: the USB device says Bye and its driver connection is shut by the
// tick half a second later (now_ms: the tick's steady clock); a socket session says Bye and has
// its sockets shut. A device gone since the menu opened is skipped.
void DisconnectDevice(const TrayDeviceEntry& entry, uint64_t now_ms);

} // namespace quillspring
