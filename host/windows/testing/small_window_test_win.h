// For the tests of a small window shown for real on the test's own thread: its messages pumped
// while it paints and takes clicks, and a fixture that closes the window and clears its sources
// after each test, so the next test starts with none.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace quillspring {

// Runs this thread's messages for about ms milliseconds.
inline void PumpMessages(int ms) {
    const DWORD until = GetTickCount() + static_cast<DWORD>(ms);
    MSG msg;
    do {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    } while (GetTickCount() < until);
}

class SmallWindowTest : public ::testing::Test {
protected:
    using HandleFunction = HWND (*)();
    using ClearSourcesFunction = void (*)();

    SmallWindowTest(HandleFunction handle, ClearSourcesFunction clear_sources)
        : handle_(handle), clear_sources_(clear_sources) {}

    void TearDown() override {
        if (HWND w = handle_()) DestroyWindow(w);
        Pump(20);
        clear_sources_();
    }

    // Lets the window shown by the test's show call come up and paint; its handle, or null when
    // it did not open.
    HWND Shown() {
        Pump(200);
        return handle_();
    }

    static void Pump(int ms) { PumpMessages(ms); }

private:
    HandleFunction handle_;
    ClearSourcesFunction clear_sources_;
};

} // namespace quillspring
