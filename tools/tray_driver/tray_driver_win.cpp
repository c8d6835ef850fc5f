// qs_tray_driver: does to a running host's windows what a person at the PC would, for the
// end-to-end tests. Only windows of the host started from the given folder are touched, so that
// other programs' prompts on the same desktop are left alone.
//
//   qs_tray_driver --host-folder NAME --answer allow|deny [--wait-ms N]
//       waits for the host's allow-device prompt and clicks the button; prints
//       "prompt answered: allow" (exit 0), or exits 1 when no prompt came.
//   qs_tray_driver --host-folder NAME --quit [--wait-ms N]
//       chooses Quit for the host's tray window (exit 0), 1 when there is none.
//
// NAME is the last component of the folder the host program was started from.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "host/tray/tray_ids.h"
#include "host/tray/tray_menu.h"
#include "host/windows/allow_prompt.h"
#include "host/windows/allow_prompt_win.h"
#include "host/windows/ui_kit.h"
#include "host/windows/ui_kit_win.h"

int wmain(int argc, wchar_t** argv);

namespace {

using namespace quillspring;

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

// The program the window's process runs, in lower case with backslashes; empty when unknown.
std::wstring ImageOf(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    const bool read = QueryFullProcessImageNameW(process, 0, path, &size) != FALSE;
    CloseHandle(process);
    if (!read) return {};
    std::wstring image = Lower(std::wstring(path, size));
    for (wchar_t& c : image) {
        if (c == L'/') c = L'\\';
    }
    return image;
}

// True when the window's process runs "...\<folder>\quillspring_host.exe".
bool OfHost(HWND window, const std::wstring& folder) {
    const std::wstring image = ImageOf(window);
    const std::wstring ending = Lower(L"\\" + folder + L"\\quillspring_host.exe");
    return image.size() >= ending.size() &&
           image.compare(image.size() - ending.size(), ending.size(), ending) == 0;
}

HWND WaitForWindow(const wchar_t* window_class, const std::wstring& folder, bool visible,
                   DWORD wait_ms) {
    const ULONGLONG end = GetTickCount64() + wait_ms;
    do {
        for (HWND w = FindWindowExW(nullptr, nullptr, window_class, nullptr); w;
             w = FindWindowExW(nullptr, w, window_class, nullptr)) {
            if ((!visible || IsWindowVisible(w)) && OfHost(w, folder)) return w;
        }
        Sleep(50);
    } while (GetTickCount64() < end);
    return nullptr;
}

// A click in the middle-left of the button, at the window's DPI. The buttons sit at a fixed
// distance from the client area's bottom, whatever the body's measured height.
void ClickPromptButton(HWND prompt, int button) {
    RECT client{};
    GetClientRect(prompt, &client);
    const int dpi = GetWindowDpi(prompt);
    const int body = DeviceToLogical(client.bottom, dpi) - kPromptExtraHeight;
    const UiRect rect = PromptButtonRect(body, button);
    const LPARAM at =
        MAKELPARAM(LogicalToDevice(rect.left + 20, dpi), LogicalToDevice(rect.top + 10, dpi));
    PostMessageW(prompt, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(prompt, WM_LBUTTONUP, 0, at);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring folder, answer;
    bool quit = false;
    DWORD wait_ms = 60000;
    for (int i = 1; i < argc; ++i) {
        const std::wstring name = argv[i];
        const bool has_value = i + 1 < argc;
        if (name == L"--host-folder" && has_value) {
            folder = argv[++i];
        } else if (name == L"--answer" && has_value) {
            answer = argv[++i];
        } else if (name == L"--wait-ms" && has_value) {
            wait_ms = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
        } else if (name == L"--quit") {
            quit = true;
        }
    }
    if (folder.empty() || (answer != L"allow" && answer != L"deny" && !quit)) {
        std::fprintf(stderr, "usage: qs_tray_driver --host-folder NAME "
                             "(--answer allow|deny | --quit) [--wait-ms N]\n");
        return 2;
    }
    if (quit) {
        HWND tray = WaitForWindow(kTrayWindowClass, folder, false, wait_ms);
        if (!tray) {
            std::printf("no tray window\n");
            return 1;
        }
        PostMessageW(tray, WM_COMMAND, kCmdQuit, 0);
        std::printf("tray asked to quit\n");
        return 0;
    }
    HWND prompt = WaitForWindow(kAllowDeviceClass, folder, true, wait_ms);
    if (!prompt) {
        std::printf("no prompt\n");
        // What there is instead: every host's top-level windows.
        for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, nullptr); w;
             w = FindWindowExW(nullptr, w, nullptr, nullptr)) {
            const std::wstring image = ImageOf(w);
            if (image.find(L"quillspring_host") == std::wstring::npos) continue;
            wchar_t name[128] = {};
            GetClassNameW(w, name, 128);
            std::printf("  %ls of %ls (%s)\n", name, image.c_str(),
                        IsWindowVisible(w) ? "visible" : "hidden");
        }
        return 1;
    }
    // Let the window settle (its first paint and size) before the click is placed.
    Sleep(300);
    ClickPromptButton(prompt, answer == L"allow" ? 1 : 0);
    std::printf("prompt answered: %ls\n", answer.c_str());
    std::fflush(stdout);
    return 0;
}
