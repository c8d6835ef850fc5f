// The tray-mode run: the log file, the hidden window and its icon, the transports' threads, the
// message loop, and the shutdown that joins them.
#include <windows.h>

#include <cstdio>
#include <thread>

#include "host/base/log.h"
#include "host/base/version.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "host/settings/host_settings.h"
#include "host/startup/host_main.h"
#include "host/startup/host_state.h"
#include "host/startup/start_plan.h"
#include "host/tray/tray_icon_win.h"
#include "host/tray/tray_ids.h"

namespace quillspring {

// A result equal to the buffer size means the path was cut short. The buffer then doubles (260,
// 520, ...) until the path fits. A return of 0 gives an empty path.
std::filesystem::path ProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (got == 0) return {};
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

namespace {

// Beside the program when it can be written there, else in the settings folder; empty when
// neither works and the output stays where it was.
std::filesystem::path RedirectToTrayLog() {
    const TrayLogChoice choice = ChooseTrayLog(ProgramPath(), SettingsFilePath());
    if (RedirectOutputToLog(choice.beside_program)) return choice.beside_program;
    if (choice.fallback_folder.empty()) return {};
    // The result is not checked: a folder that already exists makes this call fail, and any real
    // failure shows in the redirect that follows.
    CreateDirectoryW(choice.fallback_folder.wstring().c_str(), nullptr);
    const std::filesystem::path fallback = choice.fallback_folder / kTrayLogName;
    return RedirectOutputToLog(fallback) ? fallback : std::filesystem::path();
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // WM_NCCREATE carries the create parameter, here the HostHooks pointer. Storing it in the user
    // data lets each later message reach the hooks. Messages that arrive earlier find no hooks and
    // take the default handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    const auto* hooks =
        reinterpret_cast<const HostHooks*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (hooks && hooks->tray_window_message) {
        // A hook that returns a value consumes the message. std::nullopt lets the default handling
        // below run.
        if (const std::optional<intptr_t> result =
                hooks->tray_window_message(window, message, wparam, lparam)) {
            return *result;
        }
    }
    switch (message) {
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        // Posting the quit message ends RunMessageLoop with exit code 0.
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

HWND CreateTrayWindow(const HostHooks& hooks) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &TrayWindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kTrayWindowClass;
    // A class already registered by an earlier call is accepted, so a second window can still be
    // created.
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        LogWin32Failure("[bridge] tray:", "RegisterClassW", GetLastError());
        return nullptr;
    }
    DpiScope dpi;
    // The window has zero size, no style and is never shown; it only receives messages. The hooks
    // pointer goes in as the create parameter, so the hooks must outlive the window.
    HWND window = CreateWindowExW(0, kTrayWindowClass, kTrayWindowTitle, 0, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, const_cast<HostHooks*>(&hooks));
    if (!window) LogWin32Failure("[bridge] tray:", "CreateWindowExW", GetLastError());
    return window;
}

HICON LoadTrayIconImage() {
    HANDLE icon =
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTrayIconResource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0);
    // If the icon resource cannot be loaded, the stock application icon is used, so the tray
    // always has an image.
    return icon ? static_cast<HICON>(icon) : LoadIconW(nullptr, IDI_APPLICATION);
}

void ListenForTaskbarRestart(HWND window) {
    // The registered message id is only known at run time. Letting it through the window's message
    // filter lets a broadcast from a lower-integrity process still arrive.
    const UINT taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    if (taskbar_created)
        ChangeWindowMessageFilterEx(window, taskbar_created, MSGFLT_ALLOW, nullptr);
}

int RunMessageLoop() {
    MSG msg{};
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // GetMessageW returns -1 on error, which gives exit code 1. A return of 0 means WM_QUIT, whose
    // wParam holds the code given to PostQuitMessage.
    return got == 0 ? static_cast<int>(msg.wParam) : 1;
}

} // namespace

int RunTrayMode(const HostHooks& hooks) {
    HostProcessState& state = HostState();
    // An empty path means neither log location could be used, and output stays where it was.
    const std::filesystem::path log = RedirectToTrayLog();
    state.log_file.Set(log);

    UnbufferedOutput();
    HostLog("[bridge] quillspring AOA bridge starting in tray mode (driver %s:%u)\n",
            kDriverAddress, kDriverPort);
    const std::string notes = state.startup_notes.Get();
    if (!notes.empty()) HostLog("%s", notes.c_str());
    LogSessionId();
    DetachConsole(log);
    UnbufferedOutput();

    HWND window = CreateTrayWindow(hooks);
    if (!window) return 1;
    // Stored so other threads can find the window. It is cleared at shutdown, after the transport
    // threads have been joined.
    state.tray_window.store(window);
    InitTrayIcon(window, LoadTrayIconImage(), LoadUiString(kStrTrayTipStarting));
    ListenForTaskbarRestart(window);
    AddTrayIcon("start");
    SetTimer(window, kTrayTimerId, kTrayTimerMs, nullptr);
    if (state.settings_file_unreadable.load()) {
        ShowIconBalloon(BalloonIcon::Warning, L"QuillSpring", LoadUiString(kStrSettingsUnreadable));
    }

    const HostSettings settings = state.live_settings.Snapshot();
    // tray is true, so the main thread runs the message loop. The pump and the listener each start
    // a thread only when the plan wants them and a hook is set.
    const TransportPlan plan = PlanTransports(true, settings.wifi, settings.wifiOnly);
    std::thread usb_pump;
    if (!plan.usb_pump_thread) {
        HostLog("[bridge] wifi-only: USB pump disabled\n");
    } else if (hooks.usb_pump) {
        usb_pump = std::thread(hooks.usb_pump);
    }
    std::thread wifi_listener;
    if (!plan.wifi_listener_thread) {
        HostLog("[bridge] wifi: off (settings: wifi=false); no LAN listener\n");
    } else if (hooks.wifi_listener) {
        wifi_listener = std::thread(hooks.wifi_listener);
    }
    if (!settings.updateCheck) {
        HostLog("[update] check off (settings: updateCheck=false)\n");
    } else if (hooks.start_update_checker) {
        hooks.start_update_checker(window, kTrayUpdateAvailable, kHostVersionText);
    }
    if (state.connect_window_requested.load()) {
        // Posted, not handled directly, so the request runs inside the message loop once start-up
        // is done.
        PostMessageW(window, WM_COMMAND, kTrayCommandConnectWindow, 0);
    }

    const int code = RunMessageLoop();

    // Runs after the loop ends. The quit flag is set and StopTransports is called before the
    // joins. A thread that was never started is not joinable and is skipped.
    state.quit.Set();
    StopTransports(hooks);
    if (usb_pump.joinable()) usb_pump.join();
    if (wifi_listener.joinable()) wifi_listener.join();
    state.tray_window.store(nullptr);
    DeleteTrayIcon();
    return code;
}

} // namespace quillspring
