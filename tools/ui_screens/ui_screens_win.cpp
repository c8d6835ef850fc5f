// qs_ui_screens: puts one of the host's small windows on the screen with sample content and saves
// what the screen shows of it as a PNG, for a person to look at. Taken with BitBlt from the
// screen (Wine's PrintWindow gives black) and written with GDI+.
//
//   qs_ui_screens --out FILE.png --shot prompt|menu|balloon|balloon-warning|pair|blocked
//                 [--theme dark|light]
//
// The theme is the apps theme the window reads, set in a scratch copy of HKCU that only this
// process sees. The DPI is the Wine prefix's (scripts/screens runs a 144-DPI prefix too).
//
// Balloons are drawn by the system, not by the host, so the theme does not change them. Under
// Wine a balloon is a tooltip window of the system tray's process, shown below Wine's own tray
// window (top left of the screen) about two seconds after it was asked for; the picture is the
// tray window and the balloon together.
#include <winsock2.h>
#include <windows.h>

// clang-format off
// GDI+'s header needs objidl.h before it.
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/startup/host_state.h"
#include "host/stream/stream_notices.h"
#include "host/tray/tray_icon_win.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_window_win.h"
#include "host/windows/allow_prompt_win.h"
#include "host/windows/network_blocked_window_win.h"
#include "host/windows/pair_window_win.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring;

constexpr wchar_t kScratchUser[] = L"Software\\QuillSpringScreens\\User";

// Image/PNG encoder of GDI+.
constexpr CLSID kPngEncoder = {
    0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};

void UseTheme(bool dark) {
    HKEY scratch = nullptr;
    RegDeleteTreeW(HKEY_CURRENT_USER, kScratchUser);
    RegCreateKeyExW(HKEY_CURRENT_USER, kScratchUser, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &scratch, nullptr);
    const DWORD light = dark ? 0 : 1;
    RegSetKeyValueW(scratch, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                    L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
    RegOverridePredefKey(HKEY_CURRENT_USER, scratch);
}

bool SaveScreenRect(const RECT& rect, const std::wstring& path) {
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);

    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    bool saved = false;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok) {
        Gdiplus::GpBitmap* image = nullptr;
        if (Gdiplus::DllExports::GdipCreateBitmapFromHBITMAP(bitmap, nullptr, &image) ==
            Gdiplus::Ok) {
            saved = Gdiplus::DllExports::GdipSaveImageToFile(image, path.c_str(), &kPngEncoder,
                                                             nullptr) == Gdiplus::Ok;
            Gdiplus::DllExports::GdipDisposeImage(image);
        }
        Gdiplus::GdiplusShutdown(token);
    }
    DeleteObject(bitmap);
    return saved;
}

HWND WaitForWindow(const wchar_t* window_class) {
    for (int i = 0; i < 500; ++i) {
        if (HWND window = FindWindowW(window_class, nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (pid == GetCurrentProcessId() && IsWindowVisible(window)) return window;
        }
        Sleep(20);
    }
    return nullptr;
}

int ShootPrompt(const std::wstring& out) {
    AllowPromptEnvironment environment;
    environment.timings.time_limit_ms = 60000;
    std::thread prompt([&environment] {
        (void)ShowAllowDevicePrompt("582046", "Qp4tWm2XzLa", "Galaxy Tab A8", INVALID_SOCKET,
                                    nullptr, environment);
    });
    HWND window = WaitForWindow(kAllowDeviceClass);
    int rc = 1;
    if (window) {
        // Let the first paint land on the screen before it is copied.
        Sleep(300);
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        Sleep(300);
        RECT rect{};
        GetWindowRect(window, &rect);
        rc = SaveScreenRect(rect, out) ? 0 : 1;
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    prompt.join();
    return rc;
}

HWND VisibleMenu() {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
        if (IsWindowVisible(w)) return w;
    }
    return nullptr;
}

// The tray menu as a click on the icon opens it, with an update known and Wi-Fi blocked so that
// every kind of row shows, "Pair wireless…" under the cursor.
TrayHooks MenuSample() {
    TrayHooks hooks;
    hooks.menu.available_update = [] { return std::string("1.0.18"); };
    hooks.menu.public_networks = [] { return true; };
    return hooks;
}

LRESULT CALLBACK SampleTrayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    static const TrayHooks hooks = MenuSample();
    // The picture shows the menu only: its commands are not run.
    if (message == WM_COMMAND || message == WM_TIMER) return 0;
    if (const auto result = TrayWindowMessage(hooks, window, message, wparam, lparam)) {
        return *result;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int ShootMenu(const std::wstring& out) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = SampleTrayProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassW(&wc);
    HWND tray = CreateWindowExW(0, kTrayWindowClass, kTrayWindowTitle, 0, 0, 0, 0, 0, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (!tray) return 1;
    SetCursorPos(700, 700);
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    // The menu's own loop runs on this thread; another one looks at it and closes it.
    std::thread shooter([&] {
        HWND menu = nullptr;
        for (int i = 0; i < 250 && !menu; ++i) {
            Sleep(20);
            menu = VisibleMenu();
        }
        if (menu) {
            // Down stops on the header, the update row, the Wi-Fi row, then "Pair wireless…".
            for (WORD key : {VK_DOWN, VK_DOWN, VK_DOWN, VK_DOWN}) {
                PostMessageW(menu, WM_KEYDOWN, key, 0);
                Sleep(100);
            }
            Sleep(400);
            RECT rect{};
            GetWindowRect(menu, &rect);
            rc = SaveScreenRect(rect, out) ? 0 : 1;
            PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        }
        done = true;
    });
    PostMessageW(tray, kTrayCallback, kTrayIconId, WM_RBUTTONUP);
    MSG msg{};
    while (!done) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
    }
    shooter.join();
    DestroyWindow(tray);
    return rc;
}

// Visible top-level windows of a class that belong to another process (the system tray's).
std::vector<HWND> OthersVisibleWindows(const wchar_t* window_class) {
    std::vector<HWND> found;
    for (HWND w = FindWindowExW(nullptr, nullptr, window_class, nullptr); w;
         w = FindWindowExW(nullptr, w, window_class, nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != GetCurrentProcessId() && IsWindowVisible(w)) found.push_back(w);
    }
    return found;
}

// The host's icon in the notification area and one of its balloons, as the tray window shows
// them: a device's connect notice (information), or the encoder-on-the-CPU notice (warning).
int ShootBalloon(const std::wstring& out, bool warning) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = SampleTrayProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kTrayWindowClass;
    RegisterClassW(&wc);
    HWND tray = CreateWindowExW(0, kTrayWindowClass, kTrayWindowTitle, 0, 0, 0, 0, 0, nullptr,
                                nullptr, wc.hInstance, nullptr);
    if (!tray) return 1;
    HostState().tray_window = tray;
    const auto icon = static_cast<HICON>(
        LoadImageW(wc.hInstance, MAKEINTRESOURCEW(kTrayIconResource), IMAGE_ICON,
                   GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    InitTrayIcon(tray, icon, L"QuillSpring bridge \u2014 streaming\n812 KB/s");
    int rc = 1;
    if (AddTrayIcon("screens")) {
        if (warning) {
            PostMessageW(tray, kTrayCpuEncoderNotice, 3, 0);
        } else {
            PostMessageW(tray, kTrayConnectNotice, 0,
                         reinterpret_cast<LPARAM>(new ConnectNotice{"Galaxy Tab A8", true}));
        }
        // The system shows it a moment later; the window's messages keep flowing meanwhile.
        std::vector<HWND> balloons;
        MSG msg{};
        for (int i = 0; i < 300 && balloons.empty(); ++i) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            Sleep(20);
            balloons = OthersVisibleWindows(L"tooltips_class32");
        }
        if (!balloons.empty()) {
            Sleep(500);
            RECT shot{};
            GetWindowRect(balloons.front(), &shot);
            for (HWND area : OthersVisibleWindows(L"__winex11_standalone_tray")) {
                RECT rect{};
                GetWindowRect(area, &rect);
                UnionRect(&shot, &shot, &rect);
            }
            InflateRect(&shot, 8, 8);
            shot.left = std::max(shot.left, 0L);
            shot.top = std::max(shot.top, 0L);
            rc = SaveScreenRect(shot, out) ? 0 : 1;
        } else {
            std::fprintf(stderr, "qs_ui_screens: the system showed no balloon\n");
        }
        DeleteTrayIcon();
    }
    HostState().tray_window = nullptr;
    DestroyWindow(tray);
    if (icon) DestroyIcon(icon);
    return rc;
}

// A window of this thread, shown and painted, saved as the screen shows it.
int ShootOwnWindow(HWND window, const std::wstring& out) {
    if (!window) return 1;
    SetForegroundWindow(window);
    MSG msg{};
    for (int i = 0; i < 60; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(10);
    }
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_FRAME);
    Sleep(300);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int rc = SaveScreenRect(rect, out) ? 0 : 1;
    DestroyWindow(window);
    return rc;
}

// The connect window with a sample address, one device streaming over USB and Wi-Fi listening.
int ShootPair(const std::wstring& out) {
    PairWindowSources sources;
    sources.pairing_address = [] {
        return PairingAddress{"192.168.1.40", 27185,
                              "https://quillspring.example/pair?v=1&h=192.168.1.40&p=27185"};
    };
    sources.listener_up = [] { return true; };
    sources.wifi_on = [] { return true; };
    sources.usb_bridge_state = [] { return 2; };
    SetPairWindowSources(std::move(sources));
    ShowPairWindow(true);
    return ShootOwnWindow(PairWindowHandle(), out);
}

// The network-blocked window's choice page for two Public networks.
int ShootBlocked(const std::wstring& out) {
    NetworkBlockedSources sources;
    sources.public_networks = [] { return std::vector<std::string>{"CoffeeHouse", "Home-5G"}; };
    sources.wifi_blocked = [] { return true; };
    SetNetworkBlockedSources(std::move(sources));
    ShowNetworkBlockedWindow();
    return ShootOwnWindow(NetworkBlockedWindowHandle(), out);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring out, shot, theme = L"light";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::wstring name = argv[i];
        if (name == L"--out") out = argv[i + 1];
        if (name == L"--shot") shot = argv[i + 1];
        if (name == L"--theme") theme = argv[i + 1];
    }
    if (out.empty() || shot.empty()) {
        std::fprintf(stderr,
                     "usage: qs_ui_screens --out FILE.png --shot "
                     "prompt|menu|balloon|balloon-warning|pair|blocked [--theme dark|light]\n");
        return 2;
    }
    UseTheme(theme == L"dark");
    int rc = 2;
    if (shot == L"prompt") {
        rc = ShootPrompt(out);
    } else if (shot == L"menu") {
        rc = ShootMenu(out);
    } else if (shot == L"balloon" || shot == L"balloon-warning") {
        rc = ShootBalloon(out, shot == L"balloon-warning");
    } else if (shot == L"pair") {
        rc = ShootPair(out);
    } else if (shot == L"blocked") {
        rc = ShootBlocked(out);
    } else {
        std::fprintf(stderr, "qs_ui_screens: unknown shot\n");
    }
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, kScratchUser);
    return rc;
}
