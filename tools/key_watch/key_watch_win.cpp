// Test equipment: watches the keyboard of the whole desktop through a low-level hook, as any other
// program would, and prints each event of the harmless keys F13-F24 and the Shift keys it sees,
// one line each:
//   key vk=0x7c down=1 injected=1 extended=0
// It prints "hooked" once the hook is in place and ends after --seconds (default 30).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

int wmain(int argc, wchar_t** argv);

namespace {

bool Watched(DWORD vk) {
    return (vk >= VK_F13 && vk <= VK_F24) || vk == VK_SHIFT || vk == VK_LSHIFT || vk == VK_RSHIFT;
}

LRESULT CALLBACK OnKey(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        if (Watched(key->vkCode)) {
            const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
            std::printf("key vk=0x%02lx down=%d injected=%d extended=%d\n", key->vkCode,
                        down ? 1 : 0, (key->flags & LLKHF_INJECTED) ? 1 : 0,
                        (key->flags & LLKHF_EXTENDED) ? 1 : 0);
            std::fflush(stdout);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    unsigned seconds = 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wcscmp(argv[i], L"--seconds") == 0)
            seconds = std::wcstoul(argv[i + 1], nullptr, 10);
    }
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, OnKey, GetModuleHandleW(nullptr), 0);
    if (!hook) {
        std::printf("hook failed err=%lu\n", GetLastError());
        return 1;
    }
    std::printf("hooked\n");
    std::fflush(stdout);
    SetTimer(nullptr, 0, seconds * 1000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) break;
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    return 0;
}
