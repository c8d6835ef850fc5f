// For the tests of a small window shown for real on the test's own thread: its messages pumped
// while it paints and takes clicks, and a fixture that closes the window and clears its sources
// after each test, so the next test starts with none.
#pragma once

#include <windows.h>

#include <functional>
#include <gtest/gtest.h>

#include "host/windows/testing/window_capture_win.h"

namespace quillspring {

// Runs this thread's messages until `done` holds, at most `ms` milliseconds; whether it held. Each
// check follows the dispatch of every message already queued, so what a message does is seen.
template <typename Done> bool PumpMessagesUntil(Done done, int ms = 10000) {
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(ms);
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        if (GetTickCount64() >= until) return false;
        // Wakes for the next message; the time-out only bounds how late a change made by another
        // thread or process is seen.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// Dispatches what this thread's queue holds now.
inline void DrainMessages() {
    PumpMessagesUntil([] { return true; });
}

// The left-button releases this thread has taken from its queue. A thread-local mouse hook sees
// each one as the queue hands it over, before its window gets it; the pump's next check follows
// that window's handling.
class ButtonReleaseCount {
public:
    ButtonReleaseCount()
        : hook_(SetWindowsHookExW(WH_MOUSE, &ButtonReleaseCount::Hook, nullptr,
                                  GetCurrentThreadId())) {}
    ~ButtonReleaseCount() {
        if (hook_) UnhookWindowsHookEx(hook_);
    }
    ButtonReleaseCount(const ButtonReleaseCount&) = delete;
    ButtonReleaseCount& operator=(const ButtonReleaseCount&) = delete;

    bool Hooked() const { return hook_ != nullptr; }
    static int Seen() { return releases_; }

private:
    static LRESULT CALLBACK Hook(int code, WPARAM message, LPARAM info) {
        if (code == HC_ACTION && message == WM_LBUTTONUP) ++releases_;
        return CallNextHookEx(nullptr, code, message, info);
    }
    // Written and read only on the hooked thread: the hook runs inside its message retrieval.
    static inline int releases_ = 0;
    HHOOK hook_;
};

class SmallWindowTest : public ::testing::Test {
protected:
    using HandleFunction = HWND (*)();
    using ClearSourcesFunction = void (*)();

    SmallWindowTest(HandleFunction handle, ClearSourcesFunction clear_sources)
        : handle_(handle), clear_sources_(clear_sources) {}

    void TearDown() override {
        if (HWND w = handle_()) DestroyWindow(w);
        DrainMessages();
        clear_sources_();
    }

    // The window shown by the test's show call, painted; null when it did not open.
    HWND Shown() {
        HWND w = handle_();
        if (w) {
            UpdateWindow(w);
            DrainMessages();
        }
        return w;
    }

    // Brings the window to the front and waits until it is there, so clicks and keys reach it.
    static bool ToFront(HWND window) {
        SetForegroundWindow(window);
        return PumpMessagesUntil([window] { return GetForegroundWindow() == window; });
    }

    // Clicks the point and runs this thread's messages until the window has handled the release.
    static bool ClickAndWait(HWND window, POINT at) {
        ButtonReleaseCount count;
        if (!count.Hooked()) return false;
        const int before = ButtonReleaseCount::Seen();
        ClickClientPoint(window, at);
        return PumpMessagesUntil([before] { return ButtonReleaseCount::Seen() > before; });
    }

    static bool PumpUntil(const std::function<bool()>& done) { return PumpMessagesUntil(done); }

private:
    HandleFunction handle_;
    ClearSourcesFunction clear_sources_;
};

} // namespace quillspring
