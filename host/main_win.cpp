// Entry of quillspring_host: the wide command line as UTF-8, and the subsystems' hooks.
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge.h"
#include "host/bridge_state.h"
#include "host/discovery/lan_adapters.h"
#include "host/discovery/lan_advertiser.h"
#include "host/discovery/lan_advertiser_win.h"
#include "host/i18n/ui_strings.h"
#include "host/log.h"
#include "host/pairing/host_identity.h"
#include "host/pairing/pairing_qr.h"
#include "host/power/keep_awake.h"
#include "host/power/power_requests_win.h"
#include "host/settings/host_settings.h"
#include "host/stream/foreground_app.h"
#include "host/stream/host_messages.h"
#include "host/stream/session_parts.h"
#include "host/transport/pairing_qr_key.h"
#include "host/transport/usbmux_session_win.h"
#include "host/transport/wifi_listener_win.h"
#include "host/update/http_get.h"
#include "host/update/update_checker.h"
#include "host/update/update_state.h"
#include "host/usb/usb_pump_win.h"
#include "host/usb/usb_state.h"
#include "host/usbmux/usbmux_status.h"
#include "host/usbmux/usbmux_tier_win.h"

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
        {},
        TrayPoster{[] { return HostState().tray_window.load() != nullptr; },
                   [](uint32_t message, intptr_t lparam) {
                       void* window = HostState().tray_window.load();
                       return window && PostMessageW(static_cast<HWND>(window), message, 0,
                                                     static_cast<LPARAM>(lparam)) != FALSE;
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
    const UsbRelayEnvironment environment{
        ProcessSessionEnvironment(), UsbState(), Quitting, HostDataDirectory(), {}};
    UsbPumpThread(environment, nullptr, DisplayDriverPort());
}

std::vector<uint8_t> HostTransportsAdvisory() {
    return MakeHostTransportsMessage(
        HostTransportsValue(!HostState().usbmux_tier_on.load(), UsbmuxServiceUnreachable.load()));
}

SocketTierContext ProcessSocketTier() {
    return {&ProcessSessionEnvironment(), &SocketSessions(), Quitting, DisplayDriverPort()};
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
    WifiListenerThread(config);
}

// The address devices scan: the LAN address, the port the listener uses (the one it will use
// while it is not up yet) and the run's key. Empty when the PC has no LAN address.
std::string PairingUri() {
    const std::string host = PickLanIPv4(ReadLanAdapters());
    if (host.empty()) return {};
    uint16_t port = WifiListeningPort();
    if (port == 0) port = HostState().settings_as_loaded.Snapshot().wifiPort;
    return BuildPairingUrl(host, port, PairingQrKey());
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

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(Utf16ToUtf8(argv[i]));
    // Subsystems add their hooks here as they are built.
    HostHooks hooks;
    hooks.load_host_identity = [] {
        (void)LoadHostIdentity(HostDataDirectory(), HostState().encryption_required.load());
    };
    hooks.foreground_watcher = RunForegroundWatcher;
    hooks.usb_pump = RunUsbPump;
    hooks.shut_usb_driver_socket = [] { UsbState().driver_slot.ShutDown(); };
    hooks.wifi_listener = RunWifiListener;
    hooks.pairing_uri = PairingUri;
    hooks.stop_all_socket_sessions = [] { SocketSessions().StopAll(); };
    hooks.usbmux_list = [](const std::string& serial) {
        return UsbmuxListCommand(serial, UsbmuxServicePort());
    };
    hooks.usbmux_tier = RunUsbmuxTier;
    hooks.start_update_checker = StartUpdateChecker;
    return HostMain(args, hooks);
}
