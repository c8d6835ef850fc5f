/*
 * Handles the tray window's messages on the tray thread, along with helpers other parts of the
 * host call. Notices posted from other threads become balloons, filtered by the records in
 * TrayWindowState. Icon clicks open the menu, and the command ids sent back by the menu or a
 * balloon click are decoded and run. The WM_TIMER tick refreshes the tip, re-adds a lost icon and
 * runs the scheduled checks. TrayHooks supplies behaviour held elsewhere, and an empty hook is
 * skipped; g_last_cpu_cause is the one value that NoteCpuEncoder writes from any thread.
 */
#include "host/tray/tray_window_win.h"

#include <dxgi.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>
#include <memory>
#include <vector>

#include "host/base/log.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/host_identity.h"
#include "host/settings/host_settings.h"
#include "host/shell/shell_opener_win.h"
#include "host/startup/host_state.h"
#include "host/stream/session_clock.h"
#include "host/stream/stream_notices.h"
#include "host/transport/socket_sessions.h"
#include "host/tray/host_actions.h"
#include "host/tray/host_actions_win.h"
#include "host/tray/tray_icon_win.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_menu.h"
#include "host/usb/usb_state.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

constexpr wchar_t kProductTitle[] = L"QuillSpring";

// Tray-thread state of the window.
struct TrayWindowState {
    BalloonClickState balloon_click;
    DeviceNoticeThrottle device_notices;
    RateLimitedNotice app_too_old{600000};
    WintabTakenWatch wintab;
    TrayTickSchedule schedule;
    RelayRate rate;
    CpuEncoderAnnouncer cpu_encoder;
    // The low 32 bits of the tick clock at the last re-add, compared by wrapping subtraction in
    // ShouldReAddIcon.
    uint32_t last_re_add = 0;
};

// Built on first use and then shared by every handler, on the tray thread only.
TrayWindowState& State() {
    static TrayWindowState state;
    return state;
}

// Atomic because NoteCpuEncoder may write it while CurrentCpuEncoderCause reads it.
std::atomic<int> g_last_cpu_cause{0};

// The hook's clock wins when set; otherwise the steady clock is used.
uint64_t Now(const TrayHooks& hooks) {
    return hooks.now_ms ? hooks.now_ms() : SteadyMilliseconds();
}

void ShowBalloon(BalloonIcon icon, std::wstring_view title, std::wstring_view text,
                 BalloonClickAction click) {
    // The click action is stored before the balloon appears, so a new balloon also replaces the
    // previous one's action, even with None.
    State().balloon_click.Shown(click);
    ShowIconBalloon(icon, title, text);
}

// Taking arg by value keeps it alive while the one-element span points at it.
std::wstring FormatOne(uint32_t id, std::wstring arg) {
    return FormatUiString(id, std::span<const std::wstring>(&arg, 1));
}

// --- Notices ---

void OnEncoderLoad(LPARAM lparam) {
    // Only the low 32 bits of lparam carry the packed notice.
    const EncoderLoadText choice = EncoderLoadNoticeText(static_cast<uint32_t>(lparam));
    std::wstring text;
    if (choice.plural) {
        const std::vector<std::wstring> args{FormatLocaleInteger(choice.active),
                                             FormatLocaleInteger(choice.ceiling)};
        // The active count picks the plural form, and both numbers are formatted for the locale.
        text = FormatUiPlural(choice.id, choice.active, args);
    } else {
        text = LoadUiString(choice.id);
    }
    ShowBalloon(BalloonIcon::Warning, kProductTitle, text, BalloonClickAction::None);
}

void OnMakePrivateDone(const TrayHooks& hooks, WPARAM result) {
    if (hooks.check_public_networks) hooks.check_public_networks(false);
    // Only a result of 1 reports success to the window and can raise balloon 1207, and only when
    // that window is not already open.
    if (hooks.refresh_network_blocked_window) hooks.refresh_network_blocked_window(result == 1);
    const bool window_open =
        hooks.network_blocked_window_open && hooks.network_blocked_window_open();
    if (result == 1 && !window_open) {
        ShowTrayBalloon(LoadUiString(1207), BalloonClickAction::NetworkBlockedWindow);
    }
}

void OnUpdateAvailable(const TrayHooks& hooks) {
    const std::string version = hooks.menu.available_update ? hooks.menu.available_update() : "";
    if (version.empty()) return;
    // A missing hook or a false answer leaves the update to the menu item alone.
    if (!hooks.announce_update || !hooks.announce_update(version)) {
        HostLog("[update] %s already announced - menu item only\n", version.c_str());
        return;
    }
    ShowBalloon(BalloonIcon::Info, LoadUiString(1200), FormatOne(1201, Utf8ToUtf16(version)),
                BalloonClickAction::DownloadUpdate);
    HostLog("[update] balloon shown for %s\n", version.c_str());
}

void OnCpuEncoder(const TrayHooks& hooks, WPARAM wparam) {
    if (hooks.push_settings_snapshot) hooks.push_settings_snapshot();
    // Any wparam above 3 becomes cause 0 before the cast.
    const auto cause = static_cast<CpuEncoderCause>(wparam <= 3 ? wparam : 0);
    // The announcer decides whether this cause earns a balloon, so repeats can be dropped.
    if (!State().cpu_encoder.Note(cause)) return;
    ShowBalloon(BalloonIcon::Warning, LoadUiString(1217),
                LoadUiString(CpuEncoderBalloonTextId(cause)), BalloonClickAction::Settings);
    HostLog("[encoder] balloon shown (%s)\n", CpuEncoderCauseName(cause));
}

void OnClientTooOld() {
    if (!State().app_too_old.Allow(GetTickCount64())) return;
    ShowBalloon(BalloonIcon::Warning, LoadUiString(1222), LoadUiString(1223),
                BalloonClickAction::None);
    HostLog("[version] balloon shown: update the app on the phone\n");
}

void OnConnectNotice(LPARAM lparam) {
    // The sender's heap record is owned here from now on, so every return below frees it.
    const std::unique_ptr<ConnectNotice> notice(reinterpret_cast<ConnectNotice*>(lparam));
    if (!notice) return;
    const char* kind = notice->over_wifi ? "Wi-Fi" : "USB";
    const std::string setting = HostState().live_settings.Get(&HostSettings::connectNotice);
    // The connectNotice setting can turn off announcements for this transport; the skip is still
    // logged.
    if (!ConnectNoticeWanted(setting, notice->over_wifi)) {
        HostLog("[notice] %s connected over %s: not announced (connectNotice=%s)\n",
                notice->device_name.c_str(), kind, setting.c_str());
        return;
    }
    // The throttle records the time only when it allows the notice, so a quiet call does not
    // extend the quiet period.
    if (!State().device_notices.Allow(notice->device_name, notice->over_wifi, GetTickCount64())) {
        HostLog("[notice] %s connected over %s: announced <30 s ago, quiet\n",
                notice->device_name.c_str(), kind);
        return;
    }
    const std::wstring name =
        notice->device_name.empty() ? LoadUiString(1226) : Utf8ToUtf16(notice->device_name);
    ShowBalloon(BalloonIcon::Info, kProductTitle,
                FormatOne(ConnectNoticeTextId(notice->over_wifi), name), BalloonClickAction::None);
    HostLog("[notice] balloon: %s connected over %s\n", notice->device_name.c_str(), kind);
}

// ConnectNotice records still queued when the window goes are freed here, not lost.
void FreeQueuedConnectNotices(HWND window) {
    MSG msg{};
    // Only this window's kTrayConnectNotice messages are removed, each carrying a heap record to
    // delete.
    while (PeekMessageW(&msg, window, kTrayConnectNotice, kTrayConnectNotice, PM_REMOVE)) {
        delete reinterpret_cast<ConnectNotice*>(msg.lParam);
    }
}

// Returns false for any other message so TrayWindowMessage goes on to its own switch.
bool HandleNotice(const TrayHooks& hooks, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case kTrayEncoderLoadNotice:
        OnEncoderLoad(lparam);
        return true;
    case kTrayMakePrivateDone:
        OnMakePrivateDone(hooks, wparam);
        return true;
    case kTrayUpdateAvailable:
        OnUpdateAvailable(hooks);
        return true;
    case kTrayCpuEncoderNotice:
        OnCpuEncoder(hooks, wparam);
        return true;
    case kTrayClientTooOldNotice:
        OnClientTooOld();
        return true;
    case kTrayConnectNotice:
        OnConnectNotice(lparam);
        return true;
    default:
        return false;
    }
}

// --- The icon ---

void OnIconCallback(const TrayHooks& hooks, HWND window, LPARAM lparam) {
    // The low word of lparam holds the icon's mouse or balloon event.
    switch (LOWORD(lparam)) {
    case WM_CONTEXTMENU:
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
        const DWORD pos = GetMessagePos();
        // GetMessagePos gives the cursor position at the time of the callback. Casting each half
        // to short keeps negative coordinates on monitors left of or above the primary.
        ShowTrayMenu(window,
                     POINT{static_cast<short>(LOWORD(pos)), static_cast<short>(HIWORD(pos))},
                     hooks.menu);
        break;
    }
    case NIN_BALLOONHIDE:
    case NIN_BALLOONTIMEOUT:
        // A balloon that is hidden or times out forgets its action, so a later click on nothing
        // does nothing.
        State().balloon_click.Hidden();
        break;
    case NIN_BALLOONUSERCLICK:
        // Clicked also clears the action, so a second click has no effect.
        switch (State().balloon_click.Clicked()) {
        case BalloonClickAction::NetworkBlockedWindow:
            if (hooks.show_network_blocked_window) hooks.show_network_blocked_window();
            break;
        case BalloonClickAction::DownloadUpdate:
            // Posted as WM_COMMAND so the balloon's action takes the same path as the matching
            // menu item.
            PostMessageW(window, WM_COMMAND, kCmdDownloadUpdate, 0);
            break;
        case BalloonClickAction::Settings:
            PostMessageW(window, WM_COMMAND, kCmdSettings, 0);
            break;
        case BalloonClickAction::None:
            break;
        }
        break;
    default:
        break;
    }
}

// --- Commands ---

constexpr std::array<bool HostSettings::*, kQuickToggles.size()> kToggleFields = {
    &HostSettings::stylus,           &HostSettings::penHid,
    &HostSettings::wintab,           &HostSettings::macro,
    &HostSettings::commitRes,        &HostSettings::keepAwake,
    &HostSettings::keepDisplayAwake,
};

void Quit(HWND window) {
    // The quit flag is set before the USB slot and socket sessions are shut, and the window is
    // closed last through a posted WM_CLOSE.
    HostState().quit.Set();
    UsbState().driver_slot.ShutDown();
    SocketSessions().StopAll();
    PostMessageW(window, WM_CLOSE, 0, 0);
}

void RunFixedCommand(const TrayHooks& hooks, HWND window, int id) {
    switch (id) {
    case kCmdReconnect:
        HostLog("[bridge] tray: reconnect requested\n");
        // Shutting the driver slot ends the current USB connection.
        UsbState().driver_slot.ShutDown();
        break;
    case kCmdForce120Hz:
        HostLog("[bridge] tray: force 120 Hz requested\n");
        if (hooks.force_120hz) hooks.force_120hz();
        break;
    case kCmdPairWireless:
        HostLog("[bridge] tray: pair-wireless requested\n");
        if (hooks.show_pair_window) hooks.show_pair_window(0);
        break;
    case kCmdQuit:
        Quit(window);
        break;
    case kCmdDisconnectAll: {
        // Runs over a copy of the last menu's device list, reading the clock again for each
        // device.
        const std::vector<TrayDeviceEntry> devices = TrayDevices();
        HostLog("[bridge] tray: disconnect all devices requested (%d)\n",
                static_cast<int>(devices.size()));
        for (const TrayDeviceEntry& device : devices) DisconnectDevice(device, Now(hooks));
        break;
    }
    case kCmdOpenSettingsFile:
        (void)SaveSettings();
        OpenInAssociatedEditor(hooks, SettingsFilePath());
        break;
    case kCmdSettings:
        if (hooks.show_settings_window) hooks.show_settings_window(window);
        break;
    case kCmdStartAtSignIn:
        // The new value is the opposite of what the system reports right now, not of what the menu
        // showed.
        ApplyStartAtSignIn(!IsStartAtSignInSet());
        if (hooks.push_settings_snapshot) hooks.push_settings_snapshot();
        break;
    case kCmdNetworkBlocked:
        if (hooks.show_network_blocked_window) hooks.show_network_blocked_window();
        break;
    case kCmdArrangeDisplays:
        OpenDisplaySettings();
        break;
    case kCmdWintabSlot: {
        const std::optional<WintabSlotStatus> status = ReadWintabSlotStatus();
        // A status of "on" asks for off. A missing status or any other value asks for on. The
        // hook, when set, replaces RequestWintabSlot.
        const bool on = !status || status->status != "on";
        (void)(hooks.request_wintab_slot ? hooks.request_wintab_slot(on) : RequestWintabSlot(on));
        break;
    }
    case kCmdDownloadUpdate:
        if (hooks.download_update) hooks.download_update();
        break;
    case kCmdConnectWindow:
        HostLog("[bridge] tray: connect window requested\n");
        if (hooks.show_pair_window) hooks.show_pair_window(1);
        break;
    default:
        break;
    }
}

// n indexes the paired list of the last menu. An index past its end, or a missing identity, does
// nothing.
void ForgetDevice(size_t n) {
    const HostIdentity* identity = CurrentHostIdentity();
    const std::vector<TrayPairedDevice>& paired = TrayPairedDevices();
    if (!identity || n >= paired.size()) return;
    (void)identity->store().Revoke(paired[n].fingerprint);
    HostLog("[pair] tray: revoked %s (%s)\n", paired[n].fingerprint.c_str(),
            paired[n].label.empty() ? "unnamed" : paired[n].label.c_str());
}

void FlipQuickToggle(const TrayHooks& hooks, size_t row) {
    bool HostSettings::*field = kToggleFields[row];
    const HostSettings after =
        HostState().live_settings.Update([field](HostSettings& s) { s.*field = !(s.*field); });
    HostLog("[bridge] settings: %s -> %s\n", kQuickToggles[row].settings_key,
            after.*field ? "on" : "off");
    (void)SaveSettings();
    if (hooks.push_settings_snapshot) hooks.push_settings_snapshot();
}

void OnCommand(const TrayHooks& hooks, HWND window, int id) {
    // One numeric id decodes into a kind and an index into the lists or the toggle table.
    const DecodedTrayCommand command = DecodeTrayCommand(id);
    const auto n = static_cast<size_t>(command.index);
    switch (command.kind) {
    case TrayCommandKind::Fixed:
        RunFixedCommand(hooks, window, id);
        break;
    case TrayCommandKind::Disconnect:
        HostLog("[bridge] tray: disconnect device #%zu requested\n", n);
        // The index is checked against the kept list, so a stale id cannot read past its end.
        if (n < TrayDevices().size()) DisconnectDevice(TrayDevices()[n], Now(hooks));
        break;
    case TrayCommandKind::Forget:
        ForgetDevice(n);
        break;
    case TrayCommandKind::Toggle:
        FlipQuickToggle(hooks, n);
        break;
    case TrayCommandKind::Unknown:
        break;
    }
}

// --- The tick ---

void OnTick(const TrayHooks& hooks) {
    TrayWindowState& state = State();
    // The rate is the counter's growth since the last tick. A missing hook reports 0, which makes
    // the first later value count entirely.
    const double rate = state.rate.Next(hooks.relayed_bytes ? hooks.relayed_bytes() : 0);
    UsbProcessState& usb = UsbState();
    const std::vector<std::wstring> args{
        BridgeStateText(static_cast<int>(usb.bridge_state.load()), false),
        FormatLocaleDecimal(rate, 0)};
    const uint64_t now = Now(hooks);
    // Truncated to 32 bits; ShouldReAddIcon's unsigned subtraction still measures the gap across
    // the wrap.
    const auto now32 = static_cast<uint32_t>(now);
    // A failed tip update means the icon may be gone. It is re-added at most once per 5 s while
    // updates keep failing.
    if (ShouldReAddIcon(!UpdateTrayTip(FormatUiString(1001, args)), now32, state.last_re_add)) {
        AddTrayIcon("icon missing at the 1 Hz tick");
        state.last_re_add = now32;
    }

    (void)ApplyUsbByeTimeout(usb, now);

    // Each check fires on its own beat from the schedule, not on every tick.
    const TickChecks checks = state.schedule.Next();
    if (checks.public_networks && hooks.check_public_networks) hooks.check_public_networks(true);
    if (checks.charging_only && hooks.check_charging_only_phones) {
        hooks.check_charging_only_phones();
    }
    if (checks.wintab_status) {
        const std::optional<WintabSlotStatus> status = ReadWintabSlotStatus();
        // status is dereferenced below only when TurnedTaken is true, which requires a status.
        if (state.wintab.TurnedTaken(status ? std::optional(status->status) : std::nullopt)) {
            const std::wstring text = status->vendor.empty()
                                          ? LoadUiString(1206)
                                          : FormatOne(1205, Utf8ToUtf16(status->vendor));
            ShowBalloon(BalloonIcon::Info, kProductTitle, text, BalloonClickAction::None);
        }
    }
}

UINT TaskbarCreatedMessage() {
    // Registered once on first call. If registration fails the id is 0, so the check below also
    // requires a nonzero message.
    static const UINT id = RegisterWindowMessageW(L"TaskbarCreated");
    return id;
}

ProcessStart Run(const ProcessRunner& run, const std::wstring& command_line, ChildWindow window) {
    // Uses the injected runner when one is set, otherwise StartProcess.
    return run ? run(command_line, window) : StartProcess(command_line, window);
}

// The shell's answer is only logged: the action has nothing else to fall back on.
void OpenWithShell(const std::wstring& target) {
    const intptr_t result = ShellOpen(target);
    if (!ShellOpened(result)) {
        HostLog("[bridge] the shell could not open %s (%ld)\n", Utf16ToUtf8(target).c_str(),
                static_cast<long>(result));
    }
}

} // namespace

std::optional<intptr_t> TrayWindowMessage(const TrayHooks& hooks, HWND window, UINT message,
                                          WPARAM wparam, LPARAM lparam) {
    // Explorer broadcasts this message when the taskbar is recreated, and the icon must then be
    // added again.
    if (message == TaskbarCreatedMessage() && message != 0) {
        AddTrayIcon("Explorer restarted");
        return 0;
    }
    // Notices are tried before the other messages.
    if (HandleNotice(hooks, message, wparam, lparam)) return 0;
    switch (message) {
    case kTrayCallback:
        OnIconCallback(hooks, window, lparam);
        return 0;
    case WM_DESTROY:
        FreeQueuedConnectNotices(window);
        // nullopt tells the caller to do its default handling.
        return std::nullopt;
    case WM_DRAWITEM:
        // TRUE tells the system that the owner-drawn item was handled.
        if (DrawTrayMenuItem(window, *reinterpret_cast<const DRAWITEMSTRUCT*>(lparam))) return TRUE;
        return std::nullopt;
    case WM_MEASUREITEM:
        if (MeasureTrayMenuItem(window, *reinterpret_cast<MEASUREITEMSTRUCT*>(lparam))) return TRUE;
        return std::nullopt;
    case WM_COMMAND:
        // The low word of wparam is the command id.
        OnCommand(hooks, window, LOWORD(wparam));
        return 0;
    case WM_TIMER:
        OnTick(hooks);
        return 0;
    default:
        return std::nullopt;
    }
}

bool PostTrayMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    const auto window = static_cast<HWND>(HostState().tray_window.load());
    // False when no tray window exists yet or the post fails.
    return window && PostMessageW(window, message, wparam, lparam) != FALSE;
}

void ShowTrayBalloon(std::wstring_view text, BalloonClickAction click) {
    // Does nothing without a tray window or with empty text.
    if (!HostState().tray_window.load() || text.empty()) return;
    ShowBalloon(BalloonIcon::Warning, kProductTitle, text, click);
}

bool ShowTrayInfoBalloon(std::wstring_view text, BalloonClickAction click) {
    if (!HostState().tray_window.load() || text.empty()) return false;
    ShowBalloon(BalloonIcon::Info, kProductTitle, text, click);
    return true;
}

void ApplyStartAtSignIn(bool on) {
    const char* word = on ? "on" : "off";
    if (SetStartAtSignIn(on)) {
        HostLog("[bridge] start at sign-in -> %s\n", word);
        return;
    }
    HostLog("[bridge] start at sign-in -> %s FAILED\n", word);
    // The failure balloon is 1202 when turning on and 1203 when turning off.
    ShowTrayBalloon(LoadUiString(on ? 1202 : 1203), BalloonClickAction::None);
}

bool SaveSettings() {
    const std::string path = PathToUtf8(SettingsFilePath());
    if (SaveLiveSettingsFile()) {
        HostLog("[bridge] settings: saved %s\n", path.c_str());
        return true;
    }
    HostLog("[bridge] settings: FAILED to write %s\n", path.c_str());
    ShowTrayBalloon(LoadUiString(1204), BalloonClickAction::None);
    return false;
}

void OpenInAssociatedEditor(const TrayHooks& hooks, const std::filesystem::path& path) {
    if (path.empty()) return;
    const std::wstring extension = path.extension().wstring();
    bool associated = false;
    if (!extension.empty()) {
        wchar_t program[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        // Asks for the executable tied to the extension's "open" verb. ASSOCF_INIT_IGNOREUNKNOWN
        // makes an unregistered extension fail instead of matching a catch-all handler.
        associated = SUCCEEDED(AssocQueryStringW(ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_EXECUTABLE,
                                                 extension.c_str(), L"open", program, &size));
    }
    if (associated) {
        OpenWithShell(path.wstring());
        return;
    }
    // Without an association the file goes to notepad.exe, with the path quoted so spaces survive.
    const ProcessStart editor =
        Run(hooks.run_program, L"notepad.exe \"" + path.wstring() + L"\"", ChildWindow::Normal);
    if (!editor.started) {
        HostLog("[bridge] could not start notepad.exe for %s (err %lu)\n", PathToUtf8(path).c_str(),
                static_cast<unsigned long>(editor.error));
    }
}

void OpenDisplaySettings() {
    OpenWithShell(L"ms-settings:display");
}

bool RestartHost(std::wstring_view command_line, uint32_t own_pid, const ProcessRunner& run,
                 HWND tray) {
    // The new host starts before this one quits. Quit is posted only after a successful start, so
    // a failed start leaves this host running.
    const ProcessStart started =
        Run(run, RestartCommandLine(command_line, own_pid), ChildWindow::NoConsole);
    if (!started.started) {
        HostLog("[bridge] restart: could not start the new host (err %lu) - still running\n",
                static_cast<unsigned long>(started.error));
        return false;
    }
    HostLog("[bridge] restart: started pid %lu, quitting\n",
            static_cast<unsigned long>(started.pid));
    if (tray) PostMessageW(tray, WM_COMMAND, kCmdQuit, 0);
    return true;
}

CpuEncoderCause CurrentCpuEncoderCause() {
    return static_cast<CpuEncoderCause>(g_last_cpu_cause.load());
}

bool IsPortableWindows() {
    DWORD value = 0;
    DWORD size = sizeof value;
    // A missing value, a wrong type or 0 all count as not portable.
    return RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control",
                        L"PortableOperatingSystem", RRF_RT_REG_DWORD, nullptr, &value,
                        &size) == ERROR_SUCCESS &&
           value != 0;
}

bool HasHardwareDisplayAdapter() {
    HMODULE dxgi = LoadLibraryW(L"dxgi.dll");
    // If DXGI cannot be loaded or its factory cannot be made, the function reports true.
    if (!dxgi) return true;
    using CreateFactory = HRESULT(WINAPI*)(REFIID, void**);
    const auto create = reinterpret_cast<CreateFactory>(
        reinterpret_cast<void*>(GetProcAddress(dxgi, "CreateDXGIFactory1")));
    IDXGIFactory1* factory = nullptr;
    if (!create || FAILED(create(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))) ||
        !factory) {
        FreeLibrary(dxgi);
        return true;
    }
    constexpr UINT kMicrosoftBasicRender = 0x1414;
    bool found = false;
    IDXGIAdapter1* adapter = nullptr;
    // Enumeration stops at the first adapter that qualifies, or when EnumAdapters1 stops returning
    // S_OK past the last one.
    for (UINT i = 0; !found && factory->EnumAdapters1(i, &adapter) == S_OK; ++i) {
        DXGI_ADAPTER_DESC1 desc{};
        if (SUCCEEDED(adapter->GetDesc1(&desc))) {
            // An adapter counts only if its vendor id is not kMicrosoftBasicRender and it lacks
            // the software flag.
            found = desc.VendorId != kMicrosoftBasicRender &&
                    (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) == 0;
        }
        adapter->Release();
    }
    factory->Release();
    FreeLibrary(dxgi);
    return found;
}

void NoteCpuEncoder(uint8_t encoder_kind) {
    // Only CPU encoder kinds are classified; every other kind resets the cause to None.
    const CpuEncoderCause cause = IsCpuEncoderKind(encoder_kind)
                                      ? ClassifyCpuEncoderCause(encoder_kind, IsPortableWindows(),
                                                                HasHardwareDisplayAdapter())
                                      : CpuEncoderCause::None;
    // The exchange compares against the previous cause, so the log line is written only when the
    // cause changes. The tray message is posted every time, and its announcer decides about the
    // balloon.
    const int previous = g_last_cpu_cause.exchange(static_cast<int>(cause));
    if (cause != CpuEncoderCause::None && static_cast<int>(cause) != previous) {
        HostLog("[encoder] this stream is encoded on the CPU -- likely cause: %s (B10)\n",
                CpuEncoderCauseName(cause));
    }
    (void)PostTrayMessage(kTrayCpuEncoderNotice, static_cast<WPARAM>(cause), 0);
}

} // namespace quillspring
