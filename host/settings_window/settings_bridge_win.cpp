/*
 * Wires the settings page's hooks to the host on Windows: each hook body reads or changes the
 * shared host state, saves settings where it changes them, and logs what it did.
 * BuildSettingsSnapshot gathers live and start-up settings, UI languages, paired devices, the USB
 * and start-at-sign-in state, the Wintab slot status and the About details into one input for
 * BuildSettingsSnapshotJson. Items reached through SettingsBridgeServices work only once
 * SetSettingsBridgeServices has filled them; an empty member logs its absence once. When the
 * window cannot open, or its browser fails later, ShowSettingsFallback explains why and opens
 * settings.json instead.
 */
#include "host/settings_window/settings_bridge_win.h"

#include <atomic>
#include <utility>

#include "common/version.h"
#include "host/base/log.h"
#include "host/base/version.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/host_identity.h"
#include "host/settings/host_settings.h"
#include "host/settings_window/settings_window_win.h"
#include "host/startup/host_state.h"
#include "host/tray/host_actions.h"
#include "host/tray/host_actions_win.h"
#include "host/tray/tray_menu.h"
#include "host/usb/usb_state.h"

namespace quillspring {
namespace {

// The maker's details the About section shows (build settings).
constexpr char kMakerName[] = "QuillSpring";
constexpr char kCopyrightLine[] = "© 2026 QuillSpring. All rights reserved.";
constexpr const char* kSupportAddress = kSupportMailAddress;

// One instance for the process, built on first use; SetSettingsBridgeServices replaces it whole.
SettingsBridgeServices& Services() {
    static SettingsBridgeServices services;
    return services;
}

// One line the first time an item is used that this build does not provide.
void LogMissingOnce(std::atomic<bool>& logged, const char* what) {
    // exchange returns the earlier value, so only the first use logs.
    if (!logged.exchange(true)) {
        HostLog("[bridge] settings window: %s is not available in this build\n", what);
    }
}

// One flag per item, so each missing item logs once per process.
std::atomic<bool> g_no_copy{false};
std::atomic<bool> g_no_link{false};
std::atomic<bool> g_no_private{false};

// The report's own result reaches the page as its acknowledgement; without the service the page is
// told the copy failed.
bool CopySupport() {
    if (Services().copy_support_report) return Services().copy_support_report();
    LogMissingOnce(g_no_copy, "copying support info");
    return false;
}

void OpenLink(const std::string& key) {
    if (Services().open_about_link) {
        Services().open_about_link(key);
        return;
    }
    LogMissingOnce(g_no_link, "opening about links");
}

void MakePrivate() {
    if (Services().start_make_private_helper) {
        Services().start_make_private_helper();
        return;
    }
    LogMissingOnce(g_no_private, "making a network private");
}

// Only a failed save adds a note: the change holds in memory for this run.
const char* StoreFailureNote(StoreChange change) {
    return change == StoreChange::SaveFailed ? " for this run only -- the list could not be saved"
                                             : "";
}

} // namespace

// Every member is replaced, so one left empty turns its item off.
void SetSettingsBridgeServices(SettingsBridgeServices services) {
    Services() = std::move(services);
}

// Every hook is set, so the dispatcher finds a body for every tag.
SettingsWindowHooks MakeSettingsWindowHooks() {
    SettingsWindowHooks hooks;
    hooks.snapshot = BuildSettingsSnapshot;
    hooks.applyDocument = ApplySettingsDocument;
    hooks.setAutostart = ApplyStartAtSignIn;
    hooks.setWintabSlot = PageSetWintabSlot;
    hooks.openLink = OpenLink;
    hooks.makePrivate = MakePrivate;
    hooks.forgetDevice = PageForgetDevice;
    hooks.setDeviceAlias = PageRenameDevice;
    hooks.openSettingsFile = PageOpenSettingsFile;
    hooks.openLog = PageOpenLog;
    hooks.copySupport = CopySupport;
    hooks.openDisplays = OpenDisplaySettings;
    hooks.restart = PageRestartHost;
    hooks.resetDefaults = PageResetDefaults;
    return hooks;
}

// The reason string is loaded by its id and becomes the single argument of the fallback text; the
// settings file opens afterwards through the hook, which saves the live settings first.
void ShowSettingsFallback(HWND owner, uint32_t error_id, const SettingsWindowHooks& hooks) {
    HostLog("[bridge] settings window unavailable (IDS %u) -- falling back to settings.json\n",
            error_id);
    const std::wstring reason = LoadUiString(error_id);
    const std::wstring title = LoadUiString(kSettingsTitleId);
    const std::wstring text =
        FormatUiString(kSettingsFallbackTextId, std::span<const std::wstring>(&reason, 1));
    if (Services().message_box) {
        Services().message_box(owner, title, text);
    } else {
        MessageBoxW(owner, text.c_str(), title.c_str(), MB_ICONINFORMATION);
    }
    // With an empty hook nothing opens after the message.
    if (hooks.openSettingsFile) hooks.openSettingsFile();
}

// The fallback can come two ways: at once when the open fails, or later through browser_failed
// when the browser fails after the window opened, which is why the lambda holds its own copy of
// the hooks.
void ShowSettingsWindow(HWND owner, HINSTANCE module) {
    const SettingsWindowHooks hooks = MakeSettingsWindowHooks();
    uint32_t error_id = 0;
    const auto browser_failed = [owner, hooks](uint32_t id) {
        ShowSettingsFallback(owner, id, hooks);
    };
    if (!OpenSettingsWindow(module, hooks, error_id, browser_failed)) {
        ShowSettingsFallback(owner, error_id, hooks);
    }
}

std::string BuildSettingsSnapshot() {
    SettingsSnapshotInput input;
    input.settings = HostState().live_settings.Snapshot();
    input.startup = HostState().settings_as_loaded.Snapshot();
    for (const UiLanguage& language : ListUiLanguages()) {
        input.languages.push_back({Utf16ToUtf8(language.tag), Utf16ToUtf8(language.name)});
    }
    if (const HostIdentity* identity = CurrentHostIdentity()) {
        input.paired = identity->store().Snapshot();
    }
    input.serving = UsbState().driver_slot.Serving();
    input.autostart = IsStartAtSignInSet();
    // Only the status "on" counts as on; when no status can be read the member stays unset and the
    // page gets null.
    if (const std::optional<WintabSlotStatus> status = ReadWintabSlotStatus()) {
        input.wintab_slot = status->status == "on";
    }
    input.about = {"QuillSpring",  kHostVersionText, kMakerName,
                   kCopyrightLine, kSupportAddress,  {}};
    // Without these services the About buttons and the network banner stay empty.
    if (Services().about_links) input.about.links = Services().about_links();
    if (Services().public_networks) input.public_networks = Services().public_networks();
    input.cpu_cause = CpuEncoderCauseName(CurrentCpuEncoderCause());
    return BuildSettingsSnapshotJson(input);
}

// The page's toggles come here as a whole document, not through the tray's per-key quick
// toggles, so no per-key line is logged.
void ApplySettingsDocument(const std::string& document) {
    // Works on a copy; no value comes back for a bad document (already logged) or one that changes
    // nothing, and then nothing is set or saved.
    const std::optional<HostSettings> next =
        ApplySettingsDocumentTo(HostState().live_settings.Snapshot(), document);
    if (!next) return;
    HostState().live_settings.Set(*next);
    (void)SaveSettings();
}

// Blocks the tray thread: after the request, up to 20 status reads, each after a 100 ms sleep.
void PageSetWintabSlot(bool on) {
    (void)PollWintabSlot(
        on, RequestWintabSlot,
        []() -> std::optional<std::string> {
            const std::optional<WintabSlotStatus> status = ReadWintabSlotStatus();
            // An unreadable status counts as not yet changed, so the wait goes on.
            if (!status) return std::nullopt;
            return status->status;
        },
        [](int ms) { Sleep(static_cast<DWORD>(ms)); });
}

// Without a host identity there is no store, and nothing happens or is logged.
void PageForgetDevice(const std::string& fingerprint) {
    const HostIdentity* identity = CurrentHostIdentity();
    if (!identity) return;
    const StoreChange change = identity->store().Revoke(fingerprint);
    // The fingerprint comes from the page, so it passes through PageLogText before it is logged.
    const std::string shown = PageLogText(fingerprint);
    if (change == StoreChange::NotFound) {
        HostLog("[pair] settings window: no approved device %s to revoke\n", shown.c_str());
    } else {
        HostLog("[pair] settings window: revoked %s%s\n", shown.c_str(), StoreFailureNote(change));
    }
}

void PageRenameDevice(const std::string& fingerprint, const std::string& name) {
    const HostIdentity* identity = CurrentHostIdentity();
    if (!identity) return;
    // The alias is capped before it is stored; outcomes other than a save, such as an unknown
    // fingerprint, log nothing.
    const StoreChange change = identity->store().SetAlias(fingerprint, CapDeviceAlias(name));
    if (change != StoreChange::Saved && change != StoreChange::SaveFailed) return;
    HostLog("[pair] settings window: %s %s%s\n", name.empty() ? "cleared the name of" : "renamed",
            PageLogText(fingerprint).c_str(), StoreFailureNote(change));
}

// Saves first so the editor opens the current live settings.
void PageOpenSettingsFile() {
    (void)SaveSettings();
    OpenInAssociatedEditor(Services().tray, SettingsFilePath());
}

// The newest-log service wins; otherwise the path of the log this run writes, and an empty path is
// only logged.
void PageOpenLog() {
    const std::filesystem::path log =
        Services().newest_log_file ? Services().newest_log_file() : HostState().log_file.Get();
    if (log.empty()) {
        HostLog("[bridge] settings window: no log file to open\n");
        return;
    }
    OpenInAssociatedEditor(Services().tray, log);
}

// Nothing comes back when the settings are already at the defaults, so then nothing is logged or
// saved.
void PageResetDefaults() {
    const std::optional<HostSettings> next = ResetDefaultsOf(HostState().live_settings.Snapshot());
    if (!next) return;
    HostState().live_settings.Set(*next);
    HostLog("[bridge] settings window: reset to defaults\n");
    (void)SaveSettings();
}

// A new host that waits for this one to end, then this one quits through the tray; when the new
// one cannot start, this one stays.
void PageRestartHost() {
    HostLog("[bridge] settings window: restart requested\n");
    (void)RestartHost(GetCommandLineW(), GetCurrentProcessId(), Services().tray.run_program,
                      static_cast<HWND>(HostState().tray_window.load()));
}

} // namespace quillspring
