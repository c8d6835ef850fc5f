// Entry of quillspring_host: the wide command line as UTF-8, and the subsystems' hooks.
#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/bridge.h"
#include "host/bridge_state.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/host_identity.h"
#include "host/power/keep_awake.h"
#include "host/power/power_requests_win.h"
#include "host/settings/host_settings.h"
#include "host/stream/foreground_app.h"
#include "host/stream/session_parts.h"
#include "host/usb/usb_pump_win.h"
#include "host/usb/usb_state.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring;

bool Quitting() {
    return HostState().quit.IsSet();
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
        {},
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
    UsbPumpThread(environment);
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
    return HostMain(args, hooks);
}
