// Where start-up meets the host's subsystems: main and the tray-mode run call them through this
// record, so start-up links none of them. An empty hook is a subsystem the record leaves out:
// a thread hook is then not started (the thread's place waits for the quit signal instead), a
// start-up step is skipped, and a one-shot command says in one line that it is not available and
// exits with 1. Each subsystem fills its hooks where the program builds the record (main_win.cpp).
//
// Thread hooks run until the process's quit signal is set (HostState().quit) and then return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillspring {

struct AllowPromptSample {
    std::string device_name;
    std::string fingerprint;
    std::string pairing_code;
};

struct HostHooks {
    // --- One-shot commands ---
    // --allow-preview: shows the allow-device prompt for a sample device; true when allowed.
    std::function<bool(const AllowPromptSample&)> show_allow_prompt;
    // --support-report: picks the newer log file and prints the report on standard output.
    std::function<void()> print_support_report;
    // --make-network-private: returns the exit code (1 on failure, else 0).
    std::function<int()> make_network_private;
    // --usbmux-list, with Winsock started: returns the exit code (2 unreachable, 3 failed, 0).
    std::function<int(const std::string& wanted_serial)> usbmux_list;

    // --- Start-up ---
    std::function<void()> load_host_identity; // when pairing is on
    // main's own mode guard: started before the transports, stopped at the end.
    std::function<void()> start_main_mode_guard;
    std::function<void()> stop_main_mode_guard;

    // --- Threads ---
    std::function<void()> foreground_watcher;
    std::function<void(const std::string& wanted_serial)> usbmux_tier;
    std::function<void()> usb_pump;
    std::function<void()> wifi_listener;

    // --- Console mode, with Wi-Fi on ---
    // The pairing address for the console's QR code; empty when no LAN address was found.
    std::function<std::string()> pairing_uri;
    std::function<void()> console_network_check;

    // --- Tray mode ---
    // Handles one message of the tray window (an HWND); nullopt leaves it to the built-in minimum
    // (WM_CLOSE destroys the window, WM_DESTROY ends the message loop).
    std::function<std::optional<intptr_t>(void* window, unsigned message, uintptr_t wparam,
                                          intptr_t lparam)>
        tray_window_message;
    // Starts the update checker; it posts `message` to `window` when a newer version is known.
    std::function<void(void* window, unsigned message, std::string_view running_version)>
        start_update_checker;

    // --- Stopping (tray Quit, console Ctrl+C, and the end of the tray-mode run) ---
    std::function<void()> shut_usb_driver_socket; // under the USB slot's mutex, when open
    std::function<void()> stop_all_socket_sessions;
};

} // namespace quillspring
