// Entry of quillspring_host: the wide command line as UTF-8, and the subsystems' hooks.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/audio_hub.h"
#include "host/audio/host_audio_sources.h"
#include "host/base/log.h"
#include "host/discovery/lan_adapters.h"
#include "host/discovery/lan_advertiser.h"
#include "host/discovery/lan_advertiser_win.h"
#include "host/display/display_system_win.h"
#include "host/display/display_topology.h"
#include "host/display/mode_guard.h"
#include "host/display/mode_switches.h"
#include "host/display/runner_display_system_win.h"
#include "host/i18n/ui_strings.h"
#include "host/input/hid_pen_route.h"
#include "host/input/pen_feed_win.h"
#include "host/input/stylus_session.h"
#include "host/input/stylus_system_win.h"
#include "host/keys/key_injector_win.h"
#include "host/netcheck/make_private_win.h"
#include "host/netcheck/network_checks_win.h"
#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_qr.h"
#include "host/pairing/wifi_admission_win.h"
#include "host/power/keep_awake.h"
#include "host/power/power_requests_win.h"
#include "host/settings/host_settings.h"
#include "host/settings_window/settings_bridge_win.h"
#include "host/settings_window/settings_window_win.h"
#include "host/shell/shell_opener_win.h"
#include "host/startup/host_main.h"
#include "host/startup/host_state.h"
#include "host/stream/foreground_app.h"
#include "host/stream/host_messages.h"
#include "host/stream/session_parts.h"
#include "host/support/about_links.h"
#include "host/support/about_links_win.h"
#include "host/support/support_report_win.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/socket_sessions.h"
#include "host/transport/usbmux_session_win.h"
#include "host/transport/wifi_listener_win.h"
#include "host/tray/tray_window_win.h"
#include "host/update/http_get.h"
#include "host/update/update_checker.h"
#include "host/update/update_download.h"
#include "host/update/update_manifest.h"
#include "host/update/update_marker.h"
#include "host/update/update_state.h"
#include "host/usb/usb_pump_win.h"
#include "host/usb/usb_state.h"
#include "host/usbmux/usbmux_status.h"
#include "host/usbmux/usbmux_tier_win.h"
#include "host/windows/allow_prompt_win.h"
#include "host/windows/network_blocked_window_win.h"
#include "host/windows/pair_window_win.h"
#include "host/wintab/wintab_ring_session.h"
#include "host/wintab/wintab_ring_win.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring;

bool Quitting() {
    return HostState().quit.IsSet();
}

// The display driver's port: 27184, unless QUILLSPRING_TEST_DRIVER_PORT points the host at the
// driver runner on a port of its own; only the end-to-end tests and the main job set it, so that
// runs can go side by side.
uint16_t DisplayDriverPort() {
    static const uint16_t port = [] {
        std::string text;
        uint16_t moved = 0;
        if (!GetEnvValue("QUILLSPRING_TEST_DRIVER_PORT", text) || !ParsePortText(text, moved)) {
            return kDisplayDriverPort;
        }
        HostLog("[bridge] display driver expected on 127.0.0.1:%u (QUILLSPRING_TEST_DRIVER_PORT)\n",
                static_cast<unsigned>(moved));
        return moved;
    }();
    return port;
}

StylusSettings CurrentStylusSettings() {
    const HostSettings settings = HostState().live_settings.Snapshot();
    StylusSettings stylus;
    stylus.stylus = settings.stylus;
    stylus.pen_hid = settings.penHid;
    stylus.wintab = settings.wintab;
    stylus.wintab_mode = settings.wintabMode;
    stylus.wintab_auto = settings.wintabAuto;
    stylus.pen_geom = settings.penGeom;
    stylus.inject_target = settings.injectTarget;
    stylus.inject_display = settings.injectDisplay;
    return stylus;
}

// The input parts of every session: one owner of pen and touch for the process, and the system's
// pointer devices, displays, windows and mouse. The pen driver feed and the Wintab ring join
// through the environment's route hooks.
const StylusEnvironment& ProcessStylusEnvironment() {
    static InputOwnerSlot owner;
    static const StylusEnvironment environment = [] {
        StylusEnvironment made = SystemStylusEnvironment(CurrentStylusSettings, owner);
        HidPenRoute pen = MakeHidPenRoute([] { return WindowsPenFeedSystem(TestPenFeedPath()); });
        made.routes.make_pen_reporter = std::move(pen.make_pen_reporter);
        made.routes.make_pen_feed = std::move(pen.make_pen_feed);
        made.routes.make_ring = WintabRingRoute(ProcessWintabRing());
        return made;
    }();
    return environment;
}

// The process's one audio hub, reached by the sessions only through these hooks. Never destroyed,
// so no session thread can outlive it at exit; the last session's leaving stops its capture.
AudioHubHooks ProcessAudioHub() {
    static AudioHub& hub = []() -> AudioHub& {
        HostAudioSources sources = MakeHostAudioSources();
        return *new AudioHub({std::move(sources.capture), std::move(sources.make_encoder),
                              [] { return static_cast<uint32_t>(GetTickCount()); }});
    }();
    AudioHubHooks hooks;
    hooks.subscribe = [](AudioHub::Subscriber deliver) {
        return hub.Subscribe(std::move(deliver));
    };
    hooks.unsubscribe = [](uint64_t id) { hub.Unsubscribe(id); };
    hooks.enabled = [] { return HostState().live_settings.Get(&HostSettings::audio); };
    return hooks;
}

// The displays the mode guards change: this PC's; in the main job, the driver runner's monitors
// through its control port when QUILLSPRING_TEST_DISPLAY_PORT names it (under Wine the system's
// own calls see only Wine's one display, so the guards could follow no device there). The pen's
// own display rectangle stays with the system's displays, where Wine's windows are.
DisplaySystem ProcessDisplaySystem() {
    static const std::optional<uint16_t> runner = []() -> std::optional<uint16_t> {
        std::string text;
        uint16_t port = 0;
        if (!GetEnvValue("QUILLSPRING_TEST_DISPLAY_PORT", text) || !ParsePortText(text, port)) {
            return std::nullopt;
        }
        HostLog("[bridge] displays read from the driver runner on 127.0.0.1:%u "
                "(QUILLSPRING_TEST_DISPLAY_PORT)\n",
                static_cast<unsigned>(port));
        return port;
    }();
    return runner ? RunnerDisplaySystem(*runner) : WindowsDisplaySystem();
}

// What every mode guard of the process works with: this PC's displays, the state the guards
// share, the diagnostic switches (read once) and the live commitRes and reposition settings.
ModeGuardEnvironment DisplayControlEnvironment() {
    static DisplayTopologyState topology;
    static const DisplaySwitches switches =
        ReadDisplaySwitches([](const char* name) -> std::optional<std::string> {
            std::string value;
            if (!GetEnvValue(name, value)) return std::nullopt;
            return value;
        });
    ModeGuardEnvironment environment;
    environment.system = ProcessDisplaySystem();
    environment.topology = &topology;
    environment.switches = switches;
    environment.settings = [] {
        const HostSettings settings = HostState().live_settings.Snapshot();
        return ModeGuardSettings{settings.commitRes, settings.reposition};
    };
    return environment;
}

std::optional<DisplayRect> OwnDisplayRect(const Guid& containerId) {
    static const DisplaySystem system = WindowsDisplaySystem();
    const std::optional<DesktopRect> rect = GetOwnDisplayRect(system, containerId);
    if (!rect) return std::nullopt;
    return DisplayRect{rect->x, rect->y, rect->width, rect->height};
}

// The per-session input and display parts, built for each session on every tier. The pen driver
// feed and the Wintab ring join through the stylus environment's route hooks.
SessionParts ProcessSessionParts() {
    SessionParts parts;
    parts.audio = ProcessAudioHub();
    parts.make_macro = [](const char* label) -> std::unique_ptr<ISessionMacro> {
        return MakeSystemMacroSession(
            label, [] { return HostState().live_settings.Get(&HostSettings::macro); });
    };
    parts.make_stylus = [](const char* label) -> std::unique_ptr<ISessionStylus> {
        return std::make_unique<StylusSession>(ProcessStylusEnvironment(), label);
    };
    parts.make_mode_guard = []() -> std::unique_ptr<ISessionModeGuard> {
        return std::make_unique<ModeGuard>(DisplayControlEnvironment());
    };
    parts.own_display_rect = OwnDisplayRect;
    parts.note_encoder = NoteCpuEncoder;
    return parts;
}

// main's own guard, whose only requests come from the tray. Stopped (joined) at main's end; its
// destructor at the process's exit finds it stopped.
ModeGuard& MainModeGuard() {
    static ModeGuard guard(DisplayControlEnvironment());
    return guard;
}

void StartMainModeGuard() {
    ModeGuard& guard = MainModeGuard();
    guard.Start();
    HostState().main_mode_guard.store(&guard);
}

void StopMainModeGuard() {
    if (ModeGuard* guard = HostState().main_mode_guard.exchange(nullptr)) guard->Stop();
}

// What every device session of the process takes from the host.
SessionEnvironment& ProcessSessionEnvironment() {
    static StreamProcessState stream;
    static const std::unique_ptr<IPowerRequests> power = MakeSystemPowerRequests();
    static KeepAwakeState keep_awake(*power, [] {
        const HostSettings settings = HostState().live_settings.Snapshot();
        return KeepAwakeSettings{settings.keepAwake, settings.keepDisplayAwake};
    });
    static SessionEnvironment environment{
        stream,
        keep_awake,
        ProcessSessionParts(),
        TrayPoster{[] { return HostState().tray_window.load() != nullptr; },
                   [](uint32_t message, intptr_t lparam) {
                       return PostTrayMessage(message, 0, static_cast<LPARAM>(lparam));
                   }},
        ProcessUpdateState().VerdictSource(),
        nullptr};
    return environment;
}

void RunForegroundWatcher() {
    RunForegroundAppWatcher(
        ProcessSessionEnvironment().stream.foreground, ForegroundAppName,
        [](std::chrono::milliseconds wait) { return HostState().quit.WaitFor(wait); });
}

void RunUsbPump() {
    const UsbRelayEnvironment environment{ProcessSessionEnvironment(), UsbState(), Quitting,
                                          HostDataDirectory(),
                                          ProcessSessionEnvironment().parts.audio};
    UsbPumpThread(environment, nullptr, DisplayDriverPort());
}

std::vector<uint8_t> HostTransportsAdvisory() {
    return MakeHostTransportsMessage(
        HostTransportsValue(!HostState().usbmux_tier_on.load(), UsbmuxServiceUnreachable.load()));
}

SocketTierContext ProcessSocketTier() {
    return {&ProcessSessionEnvironment(), &SocketSessions(), Quitting, DisplayDriverPort()};
}

// The allow-device prompt asks in the tray's window, or on the console without a tray; it gives
// up when the host quits.
const AllowPromptEnvironment& HostAllowPrompt() {
    static const AllowPromptEnvironment environment = [] {
        AllowPromptEnvironment e;
        e.quitting = Quitting;
        e.tray_mode = [] { return HostState().tray_window.load() != nullptr; };
        e.device_socket = CurrentPairingSocket;
        return e;
    }();
    return environment;
}

void RunWifiListener() {
    static LanAdvertiser advertiser(WindowsLanAdvertiserSystem());
    WifiListenerConfig config;
    config.port = HostState().settings_as_loaded.Snapshot().wifiPort;
    config.tier = ProcessSocketTier();
    config.load_identity = [] {
        (void)LoadHostIdentity(HostDataDirectory(), HostState().encryption_required.load());
    };
    config.current_identity = CurrentHostIdentity;
    config.enc_required = HostState().encryption_required.load();
    config.host_transports = HostTransportsAdvisory;
    config.advertiser = &advertiser;
    config.pairing.approve_new_device = [](const std::string& code, const std::string& fingerprint,
                                           const std::string& label) {
        return ApproveNewDevice(code, fingerprint, label, HostAllowPrompt());
    };
    WifiListenerThread(config);
}

// The address devices scan: the LAN address, the port the listener uses (the one it will use
// while it is not up yet) and the run's key. The console's line and the pair window's QR code and
// caption all come from here, so they cannot disagree. No URL when the PC has no LAN address.
PairingAddress CurrentPairingAddress() {
    PairingAddress pairing;
    pairing.address = PickLanIPv4(ReadLanAdapters());
    pairing.port = WifiListeningPort();
    if (pairing.port == 0) pairing.port = HostState().settings_as_loaded.Snapshot().wifiPort;
    if (!pairing.address.empty()) {
        pairing.url = BuildPairingUrl(pairing.address, pairing.port, PairingQrKey());
    }
    return pairing;
}

std::string PairingUri() {
    return CurrentPairingAddress().url;
}

// Apple Mobile Device Service's port. The program's own tests start it with
// QUILLSPRING_TEST_USBMUX_PORT pointing at their fake of the service; nothing else sets it.
uint16_t UsbmuxServicePort() {
    std::string text;
    uint16_t port = 0;
    if (GetEnvValue("QUILLSPRING_TEST_USBMUX_PORT", text) && ParsePortText(text, port)) return port;
    return kUsbmuxServicePort;
}

void RunUsbmuxTier(const std::string& serial) {
    auto session = [](SOCKET tunnel, const UsbmuxDevice& device) {
        UsbmuxDeviceSession(ProcessSocketTier(), HostTransportsAdvisory, tunnel, device);
    };
    UsbmuxThreadConfig config = TcpUsbmuxThreadConfig(serial, session, UsbmuxServicePort());
    QuitSignal& quit = HostState().quit;
    config.quitRequested = [&quit] { return quit.IsSet(); };
    config.waitForQuit = [&quit](uint32_t ms) { quit.WaitFor(std::chrono::milliseconds(ms)); };
    UsbmuxThread(config);
}

// Runs until quit. The thread is not joined (a WinHTTP call cannot be cancelled under Wine), so
// everything it reaches lives until the process ends: the update state and the host state.
void StartUpdateChecker(void* /*window*/, unsigned message, std::string_view running_version) {
    UpdateCheckerHooks hooks;
    hooks.http_get = [](const std::string& url, std::string& body, std::string& error) {
        return HttpGet(url, body, error);
    };
    hooks.wait_seconds = [](uint32_t seconds) {
        return !HostState().quit.WaitFor(std::chrono::seconds(seconds));
    };
    // The window is read when posting, so nothing is posted once the tray has gone.
    hooks.post_update_available = [message] {
        if (void* window = HostState().tray_window.load()) {
            PostMessageW(static_cast<HWND>(window), message, 0, 0);
        }
    };
    (void)StartUpdateCheckerThread(ResolveUpdateCheckerConfig(GetEnvValue, running_version),
                                   std::move(hooks), ProcessUpdateState());
}

// What the pair window, the network-blocked window and the network checks read and call; set on
// the tray thread before its first message is handled.
void InstallTrayWindowSources() {
    PairWindowSources pair;
    pair.pairing_address = CurrentPairingAddress;
    pair.dialled_sessions = [] {
        int dialled = 0;
        for (const SocketSessionView& view : SocketSessions().Snapshot()) {
            dialled += view.driver_dialled ? 1 : 0;
        }
        return dialled;
    };
    pair.held_sessions = [] { return HeldSocketSessions.load(); };
    pair.listener_up = [] { return WifiListenerUp.load(); };
    // Restart keys: the values this run started with decide what runs.
    pair.wifi_on = [] { return HostState().settings_as_loaded.Snapshot().wifi; };
    pair.wifi_only = [] { return HostState().settings_as_loaded.Snapshot().wifiOnly; };
    pair.usb_bridge_state = [] { return static_cast<int>(UsbState().bridge_state.load()); };
    pair.wifi_blocked = IsWifiBlocked;
    pair.show_network_blocked_window = ShowNetworkBlockedWindow;
    pair.maybe_show_network_blocked_window = MaybeShowNetworkBlockedWindow;
    pair.settings_file_path = [] { return SettingsFilePath().wstring(); };
    pair.tray_exists = [] { return HostState().tray_window.load() != nullptr; };
    pair.show_hint_balloon = [](const std::wstring& text) {
        return ShowTrayInfoBalloon(text, BalloonClickAction::Settings);
    };
    SetPairWindowSources(std::move(pair));

    NetworkBlockedSources blocked;
    blocked.public_networks = [] { return PublicNetworkList(); };
    blocked.wifi_blocked = IsWifiBlocked;
    blocked.make_private_running = MakePrivateRunning;
    blocked.start_make_private = StartMakePrivateHelper;
    blocked.shell_open = [](const std::wstring& target) { return ShellOpened(ShellOpen(target)); };
    blocked.pair_window = PairWindowHandle;
    SetNetworkBlockedSources(std::move(blocked));

    NetworkCheckHooks& checks = ProcessNetworkCheckHooks();
    checks.refresh_network_blocked_window = RefreshNetworkBlockedWindow;
    checks.maybe_show_network_blocked_window = MaybeShowNetworkBlockedWindow;
    checks.push_settings_snapshot = PushSettingsSnapshot;
    checks.show_balloon = [](const std::wstring& text, int click) {
        ShowTrayBalloon(text, click == 1 ? BalloonClickAction::NetworkBlockedWindow
                                         : BalloonClickAction::None);
    };
}

// What the tray window calls in the rest of the host.
const TrayHooks& ProcessTrayHooks() {
    static const TrayHooks hooks = [] {
        InstallTrayWindowSources();
        TrayHooks h;
        h.show_pair_window = [](int mode) { ShowPairWindow(mode == 1); };
        h.show_network_blocked_window = ShowNetworkBlockedWindow;
        h.network_blocked_window_open = [] { return NetworkBlockedWindowHandle() != nullptr; };
        h.refresh_network_blocked_window = RefreshNetworkBlockedWindow;
        h.check_public_networks = CheckPublicNetworks;
        h.check_charging_only_phones = CheckChargingOnlyPhones;
        h.menu.public_networks = IsWifiBlocked;
        h.menu.make_private_running = MakePrivateRunning;
        h.relayed_bytes = [] {
            return ProcessSessionEnvironment().stream.host_to_device_bytes.load();
        };
        h.menu.available_update = [] {
            const std::optional<UpdateManifestEntry> entry = ProcessUpdateState().AvailableUpdate();
            return entry ? entry->version : std::string();
        };
        // The menu item and the update balloon: the known update's address through the opener.
        h.download_update = [] {
            (void)OpenUpdateDownload(
                ProcessUpdateState().AvailableUpdate(),
                [](const std::string& url) { return ShellOpened(ShellOpen(Utf8ToUtf16(url))); });
        };
        // Announced once per version: the marker in the data folder remembers the last one.
        h.announce_update = [](const std::string& version) {
            const std::filesystem::path folder = HostDataDirectory();
            if (!ShouldAnnounceVersion(version, ReadAnnouncedVersion(folder))) return false;
            WriteAnnouncedVersion(folder, version);
            return true;
        };
        h.show_settings_window = [](HWND tray) {
            ShowSettingsWindow(tray, GetModuleHandleW(nullptr));
        };
        h.push_settings_snapshot = PushSettingsSnapshot;
        // Zero size: the refresh-only path, which acts whatever the other settings say.
        h.force_120hz = [] {
            if (ModeGuard* guard = HostState().main_mode_guard.load()) {
                guard->RequestClientMode({0, 0, 120});
            }
        };
        return h;
    }();
    return hooks;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf16ToUtf8(argv[i]));
    // Subsystems add their hooks here as they are built.
    HostHooks hooks;
    hooks.load_host_identity = [] {
        (void)LoadHostIdentity(HostDataDirectory(), HostState().encryption_required.load());
    };
    hooks.show_allow_prompt = [](const AllowPromptSample& sample) {
        return ShowAllowDevicePrompt(sample.pairing_code, sample.fingerprint, sample.device_name,
                                     INVALID_SOCKET, nullptr, HostAllowPrompt());
    };
    hooks.start_main_mode_guard = StartMainModeGuard;
    hooks.stop_main_mode_guard = StopMainModeGuard;
    hooks.foreground_watcher = RunForegroundWatcher;
    hooks.usb_pump = RunUsbPump;
    hooks.shut_usb_driver_socket = [] { UsbState().driver_slot.ShutDown(); };
    hooks.wifi_listener = RunWifiListener;
    hooks.pairing_uri = PairingUri;
    hooks.console_network_check = [] {
        ConsoleNetworkCheck(HostState().settings_as_loaded.Snapshot().wifiPort);
    };
    hooks.make_network_private = RunMakeNetworkPrivate;
    hooks.stop_all_socket_sessions = [] { SocketSessions().StopAll(); };
    hooks.usbmux_list = [](const std::string& serial) {
        return UsbmuxListCommand(serial, UsbmuxServicePort());
    };
    hooks.usbmux_tier = RunUsbmuxTier;
    // The Public-network list joins when the network checks are built.
    InstallSupportReportSources(
        {[] { return ProcessSessionEnvironment().stream.last_stream_encoder.load(); },
         [] { return ProcessSessionEnvironment().stream.host_to_device_bytes.load(); },
         [] { return unsigned{ProcessSessionEnvironment().stream.last_advisory_flags.load()}; },
         [] { return PublicNetworkList(); }});
    hooks.print_support_report = PrintSupportReport;
    hooks.start_update_checker = StartUpdateChecker;
    SettingsBridgeServices settings_services;
    settings_services.tray = ProcessTrayHooks();
    settings_services.copy_support_report = [] { return CopySupportReport(); };
    settings_services.open_about_link = [](const std::string& key) { OpenAboutLink(key); };
    settings_services.about_links = [] {
        std::vector<SnapshotLink> links;
        for (const AboutLink& entry : AboutLinks()) {
            links.push_back({entry.key, AboutLinkLabel(entry), AboutLinkUrl(entry.url)});
        }
        return links;
    };
    settings_services.start_make_private_helper = StartMakePrivateHelper;
    settings_services.public_networks = [] { return PublicNetworkList(); };
    SetSettingsBridgeServices(std::move(settings_services));
    hooks.tray_window_message = [](void* window, unsigned message, uintptr_t wparam,
                                   intptr_t lparam) {
        return TrayWindowMessage(ProcessTrayHooks(), static_cast<HWND>(window), message, wparam,
                                 lparam);
    };
    const int code = HostMain(args, hooks);
    // A make-private waiter still running is woken and joined before the process ends.
    ProcessMakePrivateHelper().Stop();
    return code;
}
