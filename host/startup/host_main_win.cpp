// HostMain: start-up in named stages, then the console mode or the tray mode.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/base/log.h"
#include "host/i18n/ui_strings.h"
#include "host/settings/host_settings.h"
#include "host/startup/host_main.h"
#include "host/startup/host_state.h"
#include "host/startup/start_plan.h"
#include "host/tray/tray_ids.h"

namespace quillspring {
namespace {

// Read during static initialisation, so ProcessStartTick reports a tick taken as the program
// started, not when it was first asked for.
const uint64_t kProcessStartTick = GetTickCount64();

// The hooks the console's control handler stops the transports with, while the console mode runs.
std::atomic<const HostHooks*> g_console_hooks{nullptr};

// Keeps a copy of a settings file that could not be used, unless nothing can be copied; without
// a copy, saving over the file would lose it, so saves are then refused for this run.
void KeepUnusableSettingsFile(const std::string& error) {
    HostProcessState& state = HostState();
    const std::filesystem::path path = SettingsFilePath();
    NoteStartupLine("[bridge] settings: ignoring " + PathToUtf8(path) + " (" + error +
                    "); using defaults");
    // FALSE lets the copy replace an earlier settings.json.bad.
    const bool copied =
        CopyFileW(path.wstring().c_str(), BadCopyPath(path).wstring().c_str(), FALSE) != FALSE;
    if (copied) NoteStartupLine("[bridge] settings: kept the unreadable file as settings.json.bad");
    // The file is always marked unreadable; saves are blocked only when the copy failed.
    state.settings_file_unreadable.store(true);
    state.settings_save_blocked.store(!copied);
}

void ApplyLanguageSetting(const std::string& tag) {
    // An empty tag means no language setting, and the interface keeps following Windows.
    if (tag.empty()) return;
    if (ApplyUiLanguage(Utf8ToUtf16(tag))) {
        NoteStartupLine("[bridge] language: " + tag + " (settings)");
    } else {
        NoteStartupLine("[bridge] language: \"" + tag +
                        "\" is not one this build ships; following Windows");
    }
}

// Every one-shot command whose hook is missing ends here: one log line and exit code 1.
int NotAvailable(const char* command) {
    HostLog("[bridge] %s: not available in this build\n", command);
    return 1;
}

int RunAllowPreview(const HostHooks& hooks) {
    if (!hooks.show_allow_prompt) return NotAvailable("--allow-preview");
    // A fixed sample device, so the prompt can be shown without a real device.
    const AllowPromptSample sample{"Galaxy Tab A8", "Qp4tWm2XzLa", "582046"};
    return hooks.show_allow_prompt(sample) ? 0 : 1;
}

// True when this is the only tray instance. A mutex that exists but may not be opened belongs to
// a running instance too (one started elevated, say).
bool TakeSingleInstance() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kTrayInstanceMutex);
    // The error is read straight after CreateMutexW, before another call can change it.
    const DWORD err = GetLastError();
    // A newly created mutex stays open in HostState for the process's life; that is what later
    // instances see as ERROR_ALREADY_EXISTS.
    if (mutex && err != ERROR_ALREADY_EXISTS) {
        HostState().single_instance_mutex.store(mutex);
        return true;
    }
    if (mutex) CloseHandle(mutex);
    // No mutex plus access denied means an instance this one may not open, so false; any other
    // failure to create counts as being alone.
    return !mutex && err != ERROR_ACCESS_DENIED;
}

void AskRunningInstanceForConnectWindow() {
    // RequestConnectWindow gets three callbacks: find the tray window by class, post it the
    // connect-window command, and sleep between tries.
    RequestConnectWindow(
        [] { return static_cast<void*>(FindWindowW(kTrayWindowClass, nullptr)); },
        [](void* window) {
            HWND hwnd = static_cast<HWND>(window);
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            // Lets the running instance bring its window to the front.
            AllowSetForegroundWindow(pid);
            PostMessageW(hwnd, WM_COMMAND, kTrayCommandConnectWindow, 0);
        },
        [](std::chrono::milliseconds delay) { Sleep(static_cast<DWORD>(delay.count())); });
}

// Runs a one-shot command that ends the process, when one was given.
std::optional<int> RunOneShot(std::span<const std::string> args, const BridgeArgs& bridge,
                              const HostHooks& hooks) {
    // Checked in this order, and only the first one given runs; --print-settings resolves the
    // settings again from the arguments.
    if (bridge.print_settings) {
        UnbufferedOutput();
        const std::string report = FormatSettingsReport(ResolveSettings(args));
        std::fwrite(report.data(), 1, report.size(), stdout);
        return 0;
    }
    if (bridge.support_report) {
        UnbufferedOutput();
        if (!hooks.print_support_report) return NotAvailable("--support-report");
        hooks.print_support_report();
        return 0;
    }
    if (bridge.make_network_private) {
        UnbufferedOutput();
        if (!hooks.make_network_private) return NotAvailable("--make-network-private");
        return hooks.make_network_private();
    }
    return std::nullopt;
}

class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        const int err = WSAStartup(MAKEWORD(2, 2), &data);
        started_ = err == 0;
        // A failed start is logged but does not stop the host; the destructor then skips
        // WSACleanup, so start and cleanup stay paired.
        if (!started_) LogWin32Failure("[bridge]", "WSAStartup", static_cast<unsigned long>(err));
    }
    ~WinsockSession() {
        if (started_) WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;

private:
    bool started_ = false;
};

// Runs the hook on this thread, or, without one, waits for the quit signal in its place.
void RunOrWait(const std::function<void()>& hook) {
    if (hook) {
        hook();
    } else {
        // Without the hook this thread still blocks until quit, so the mode returns at the same
        // point either way.
        HostState().quit.Wait();
    }
}

// Ctrl+C, Ctrl+Break and closing the console end the console mode the way Quit ends the tray:
// the quit signal, then the transports' sockets, so that main reaches its end.
BOOL WINAPI OnConsoleControl(DWORD) {
    // The quit signal is set before the sockets are shut, so threads woken by their closed sockets
    // already see it.
    HostState().quit.Set();
    if (const HostHooks* hooks = g_console_hooks.load()) StopTransports(*hooks);
    // TRUE marks the event as handled, so the default handler does not end the process at once.
    return TRUE;
}

int RunConsoleMode(const HostHooks& hooks, const HostSettings& settings) {
    // Stored before the handler is installed, so a Ctrl+C at any moment finds the hooks.
    g_console_hooks.store(&hooks);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    UnbufferedOutput();
    HostLog("[bridge] quillspring AOA bridge starting (driver %s:%u)\n", kDriverAddress,
            kDriverPort);
    LogSessionId();

    const TransportPlan plan = PlanTransports(false, settings.wifi, settings.wifiOnly);
    if (settings.wifi) {
        if (hooks.pairing_uri) {
            const std::string uri = hooks.pairing_uri();
            HostLog("[bridge] wifi: pairing URI = %s\n",
                    uri.empty() ? "(no LAN address found)" : uri.c_str());
        }
        if (hooks.console_network_check) hooks.console_network_check();
    }
    std::thread listener;
    // Wi-Fi only: the listener takes the main thread and the USB pump never runs.
    if (plan.main_thread == MainThreadRole::WifiListener) {
        HostLog("[bridge] wifi-only: USB pump disabled; LAN listener owns the process\n");
        RunOrWait(hooks.wifi_listener);
    } else {
        // Otherwise the listener gets its own thread when the plan and the hook allow, and the USB
        // pump holds the main thread.
        if (plan.wifi_listener_thread && hooks.wifi_listener)
            listener = std::thread(hooks.wifi_listener);
        RunOrWait(hooks.usb_pump);
    }
    if (listener.joinable()) listener.join();
    // Cleared after the join, so a later control event stops nothing through hooks that may be
    // gone.
    g_console_hooks.store(nullptr);
    return 0;
}

} // namespace

uint64_t ProcessStartTick() {
    return kProcessStartTick;
}

int HostMain(std::span<const std::string> args, const HostHooks& hooks) {
    HostProcessState& state = HostState();

    // Processes named in the arguments are waited for before settings are read or the
    // single-instance mutex is tried.
    WaitForPreviousInstances(ScanWaitPids(args), kWaitPidTimeout);

    std::string settings_error;
    std::vector<std::string> settings_ignored;
    const HostSettings settings = LoadSettings(args, settings_error, &settings_ignored);
    state.live_settings.Set(settings);
    state.settings_as_loaded.Set(settings);
    // The loaded settings are used either way; an error only adds the kept copy and the two flags.
    if (!settings_error.empty()) KeepUnusableSettingsFile(settings_error);
    for (const std::string& line : settings_ignored) {
        NoteStartupLine("[bridge] settings: " + PathToUtf8(SettingsFilePath()) + ": " + line);
    }

    ApplyLanguageSetting(settings.language);

    const BridgeArgs bridge = ScanBridgeArgs(args);
    // The allow preview returns before the single-instance check, so it runs even beside a running
    // instance.
    if (bridge.allow_preview) return RunAllowPreview(hooks);
    state.connect_window_requested.store(bridge.connect_window);

    // A second instance exits with 0, after asking the first for its connect window when that was
    // requested.
    if (NeedsSingleInstance(settings.tray, bridge) && !TakeSingleInstance()) {
        if (bridge.connect_window) AskRunningInstanceForConnectWindow();
        return 0;
    }

    // One-shot commands are reached only when the single-instance check passed or was not needed.
    if (const std::optional<int> code = RunOneShot(args, bridge, hooks)) return *code;

    state.encryption_required.store(settings.pairRequired);
    if (settings.pairing && hooks.load_host_identity) hooks.load_host_identity();

    // Winsock lives until HostMain returns, so it outlasts every thread joined below and covers
    // --usbmux-list.
    WinsockSession winsock;

    if (bridge.usbmux_list) {
        UnbufferedOutput();
        if (!hooks.usbmux_list) return NotAvailable("--usbmux-list");
        return hooks.usbmux_list(bridge.usbmux_serial.value_or(""));
    }

    if (hooks.start_main_mode_guard) hooks.start_main_mode_guard();
    std::thread watcher;
    if (hooks.foreground_watcher) watcher = std::thread(hooks.foreground_watcher);
    // A serial given on the command line turns the usbmux tier on even when the settings leave it
    // off.
    state.usbmux_tier_on.store(settings.usbmux || bridge.usbmux_serial.has_value());
    std::thread usbmux;
    if (state.usbmux_tier_on.load() && hooks.usbmux_tier) {
        usbmux = std::thread(hooks.usbmux_tier, bridge.usbmux_serial.value_or(""));
    }

    const int code = settings.tray ? RunTrayMode(hooks) : RunConsoleMode(hooks, settings);

    // Setting quit after the mode returns is what ends the watcher and usbmux threads; without it
    // the joins would block.
    state.quit.Set();
    if (watcher.joinable()) watcher.join();
    if (usbmux.joinable()) usbmux.join();
    // The mode guard stops last, after both threads have been joined.
    if (hooks.stop_main_mode_guard) hooks.stop_main_mode_guard();
    return code;
}

} // namespace quillspring
