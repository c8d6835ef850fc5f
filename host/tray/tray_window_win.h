// The tray window's behaviour: the icon's clicks and balloon clicks, the notices other threads
// post, the menu's commands, the once-a-second tick (tooltip, icon re-add, the USB Bye time-out,
// the periodic checks), and the host actions behind them. Everything runs on the tray (main)
// thread except PostTrayMessage and NoteCpuEncoder, which only post to it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/shell/process_runner_win.h"
#include "host/tray/host_actions.h"
#include "host/tray/tray_menu_win.h"
#include "host/tray/tray_notices.h"

namespace quillspring {

// What the tray calls in parts of the host built elsewhere; an empty member does nothing.
struct TrayHooks {
    TrayMenuHooks menu;
    std::function<uint64_t()> relayed_bytes;        // host-to-device bytes of every relay so far
    std::function<void(int mode)> show_pair_window; // 0 pair, 1 connect
    std::function<void(HWND tray)> show_settings_window;
    std::function<void()> push_settings_snapshot;
    std::function<void()> show_network_blocked_window;
    std::function<bool()> network_blocked_window_open;
    std::function<void(bool failed)> refresh_network_blocked_window;
    std::function<void(bool from_tick)> check_public_networks;
    std::function<void()> check_charging_only_phones;
    std::function<void()> force_120hz;
    // The update checker: true when the version is newer than the one announced last (and it is
    // recorded as announced), and the download the menu item opens.
    std::function<bool(const std::string& version)> announce_update;
    std::function<void()> download_update;
    // Starts a program (a file's editor, the restarted host); empty: StartProcess. Files and
    // Windows Settings pages go to the one opener (host/shell/shell_opener_win.h), which the
    // tests' programs link as a recorder.
    ProcessRunner run_program;
    // The steady millisecond clock of the tick (the USB Bye request's time-out, the icon's
    // re-add); empty: the real one.
    std::function<uint64_t()> now_ms;
    // Asks the service to turn the Wintab slot on or off; empty: RequestWintabSlot.
    std::function<bool(bool on)> request_wintab_slot;
};

// The tray window's message handler (the tray-mode run's hook); nullopt leaves the message to
// the run's built-in handling (WM_CLOSE, WM_DESTROY) and the default window procedure.
std::optional<intptr_t> TrayWindowMessage(const TrayHooks& hooks, HWND window, UINT message,
                                          WPARAM wparam, LPARAM lparam);

// Posts to the tray window; false when there is none or the post failed.
bool PostTrayMessage(UINT message, WPARAM wparam, LPARAM lparam);

// A warning balloon titled "QuillSpring" whose click does `click`; nothing without a tray window
// or with an empty text.
void ShowTrayBalloon(std::wstring_view text, BalloonClickAction click);
// An information balloon titled "QuillSpring" with the given click action (None: a click does
// nothing, and an earlier balloon's click action is dropped); false without a tray window or with
// an empty text.
bool ShowTrayInfoBalloon(std::wstring_view text, BalloonClickAction click);

// --- Host actions (tray thread; the settings window calls them too) ---
void ApplyStartAtSignIn(bool on);
// Saves the live settings; a failure is logged and shown in a balloon.
bool SaveSettings();
void OpenInAssociatedEditor(const TrayHooks& hooks, const std::filesystem::path& path);
void OpenDisplaySettings();
// Starts a new host with this one's command line (RestartCommandLine: without --connect-window,
// waiting for this one to end) and no console window, then posts Quit to `tray` when there is
// one. A new host that cannot start leaves this one running, with the reason in the log. True
// when it started.
bool RestartHost(std::wstring_view command_line, uint32_t own_pid, const ProcessRunner& run,
                 HWND tray);

// For every driver Hello (stream threads): why the stream is encoded on the CPU, logged when the
// cause changes and posted to the tray.
void NoteCpuEncoder(uint8_t encoder_kind);
// The cause of the last stream's CPU encoding (None when it ran on the graphics card).
CpuEncoderCause CurrentCpuEncoderCause();
bool IsPortableWindows();
bool HasHardwareDisplayAdapter();

} // namespace quillspring
