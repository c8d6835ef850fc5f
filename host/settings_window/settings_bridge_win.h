// The host's side of the settings page: the hooks the tray's Settings command hands the settings
// window, the snapshot they answer with, and the fallback when the window cannot open (a message
// box, then settings.json in its editor).
//
// Tray thread only. SetSettingsBridgeServices runs once at start-up, before the tray exists.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/settings_window/settings_bridge.h"
#include "host/tray/tray_window_win.h"

namespace quillspring {

// What the bridge reaches in other parts of the host. An empty member leaves its item out: the
// page shows nothing for it or its button does nothing, and the first use is logged once.
struct SettingsBridgeServices {
    std::function<bool()> copy_support_report;                   // "C"
    std::function<void(const std::string& key)> open_about_link; // "U"
    std::function<std::vector<SnapshotLink>()> about_links;      // the About section's buttons
    std::function<void()> start_make_private_helper;             // "N"
    std::function<std::vector<std::string>()> public_networks;   // the network banner
    // The file "L" opens; empty: the log file this run writes.
    std::function<std::filesystem::path()> newest_log_file;
    // The tray's seam for new processes (the editor, the restarted host).
    TrayHooks tray;
    // The fallback's message box; empty: MessageBoxW (tests keep it off the screen).
    std::function<void(HWND owner, const std::wstring& title, const std::wstring& text)>
        message_box;
};

void SetSettingsBridgeServices(SettingsBridgeServices services);

// The tray's Settings command.
void ShowSettingsWindow(HWND owner, HINSTANCE module);
// The hooks ShowSettingsWindow installs.
SettingsWindowHooks MakeSettingsWindowHooks();
// The window could not open (or its browser failed): tell why, then open settings.json.
void ShowSettingsFallback(HWND owner, uint32_t error_id, const SettingsWindowHooks& hooks);

std::string BuildSettingsSnapshot();

// The hook bodies.
void ApplySettingsDocument(const std::string& document);
void PageSetWintabSlot(bool on);
void PageForgetDevice(const std::string& fingerprint);
void PageRenameDevice(const std::string& fingerprint, const std::string& name);
void PageOpenSettingsFile();
void PageOpenLog();
void PageResetDefaults();
void PageRestartHost();

} // namespace quillspring
