#include <windows.h>

#include <gtest/gtest.h>

#include "host/stream/foreground_app.h"

namespace quillspring {
namespace {

// Needs a display (the test run has one): the test's own window in front names this program.
TEST(ForegroundAppName, NamesTheProgramOfTheForegroundWindow) {
    const HWND window = CreateWindowExW(0, L"STATIC", L"foreground", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                        100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (GetForegroundWindow() != window) {
        DestroyWindow(window);
        GTEST_SKIP() << "the window manager kept another window in front";
    }
    EXPECT_EQ(ForegroundAppName(), "host_stream_test.exe");
    DestroyWindow(window);
}

} // namespace
} // namespace quillspring
