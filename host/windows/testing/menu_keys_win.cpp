/*
 * Drives a real popup menu with posted keys. It polls until the given thread has a visible menu
 * popup and reports menu mode, posts each key to that popup with a pause before each, then polls
 * until both the mode and the popup are gone.
 */
#include "host/windows/testing/menu_keys_win.h"

#include <string_view>

namespace quillspring {
namespace {

using Clock = std::chrono::steady_clock;

template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds wait) {
    // The condition is checked before the clock, so a condition already true succeeds even with no
    // wait; otherwise it polls every 20 ms.
    for (const auto until = Clock::now() + wait; !done();) {
        if (Clock::now() >= until) return false;
        Sleep(20);
    }
    return true;
}

// Whether the thread is tracking a menu (its loop has taken over the thread's input).
bool ThreadInMenu(DWORD thread) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // A failed call counts as not in a menu.
    return GetGUIThreadInfo(thread, &info) && (info.flags & GUI_INMENUMODE) != 0;
}

// The thread's menu popup (class #32768) on screen, or null.
HWND VisibleMenuOfThread(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND w, LPARAM param) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(w, name, 16);
            // Hidden or other-class windows are skipped; returning FALSE stops at the first
            // visible popup.
            if (std::wstring_view(name) != L"#32768" || !IsWindowVisible(w)) return TRUE;
            *reinterpret_cast<HWND*>(param) = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

} // namespace

bool PressKeysInMenu(DWORD thread, const std::vector<WORD>& keys, std::chrono::milliseconds wait) {
    HWND menu = nullptr;
    // The assignment inside the condition keeps the popup found on the poll that succeeded, and
    // that is where the keys go.
    if (!WaitUntil([&] { return (menu = VisibleMenuOfThread(thread)) && ThreadInMenu(thread); },
                   wait)) {
        return false;
    }
    for (WORD key : keys) {
        Sleep(150);
        PostMessageW(menu, WM_KEYDOWN, key, 0);
    }
    // Success needs both the menu mode and the popup gone.
    return WaitUntil([&] { return !ThreadInMenu(thread) && !VisibleMenuOfThread(thread); }, wait);
}

} // namespace quillspring
