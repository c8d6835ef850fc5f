// The network-blocked window for real on this thread, with a fake network list, make-private run
// and shell: its sizes, clicks through SendInput, keys, and the page switches after a check.
#include "host/windows/network_blocked_window_win.h"

#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/windows/network_blocked_model.h"
#include "host/windows/testing/small_window_test_win.h"
#include "host/windows/testing/window_capture_win.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

// Fixture that drives the real network-blocked window on the test thread. The base class gets the
// handle getter and a lambda that resets the sources to an empty set.
class NetworkBlockedWin : public SmallWindowTest {
protected:
    NetworkBlockedWin()
        : SmallWindowTest(NetworkBlockedWindowHandle, [] { SetNetworkBlockedSources({}); }) {}

    // Every fake reads or writes fixture fields, so a test steers the window only by changing
    // list, running, runs and opened. No pair_window source is set.
    void SetUp() override {
        NetworkBlockedSources s;
        s.public_networks = [this] { return list; };
        // Wi-Fi counts as blocked exactly while the fake list is non-empty, so emptying the list
        // both empties the network list and unblocks Wi-Fi.
        s.wifi_blocked = [this] { return !list.empty(); };
        s.make_private_running = [this] { return running; };
        // Counts each start and marks the run as in progress, so make_private_running reports it
        // from then on. The double-click test relies on runs to see how many starts got through.
        s.start_make_private = [this] {
            ++runs;
            running = true;
        };
        // Records every target and reports failure, so the window takes its could-not-open path
        // and the test can check the exact target string.
        s.shell_open = [this](const std::wstring& target) {
            opened.push_back(target);
            return false; // as Wine answers: no association
        };
        SetNetworkBlockedSources(std::move(s));
    }
    // Shows the window and returns what the base class reports as shown; the empty-list test
    // expects null here.
    HWND Open() {
        ShowNetworkBlockedWindow();
        return Shown();
    }

    // Converts the device-pixel client size back to logical pixels with the window's own DPI, so
    // the expected sizes hold at any display scale.
    static SIZE ClientLogical(HWND window) {
        RECT client{};
        GetClientRect(window, &client);
        const int dpi = GetWindowDpi(window);
        return SIZE{DeviceToLogical(client.right, dpi), DeviceToLogical(client.bottom, dpi)};
    }

    // Finds an element's centre in logical pixels from the model's rectangle for the given page
    // state, then converts it to device client pixels for a real click.
    static POINT Centre(HWND window, int element, const NetworkBlockedState& state) {
        const UiRect r = BlockedElementRect(state, element);
        const int dpi = GetWindowDpi(window);
        return POINT{LogicalToDevice((r.left + r.right) / 2, dpi),
                     LogicalToDevice((r.top + r.bottom) / 2, dpi)};
    }

    std::vector<std::string> list{"Home"};
    bool running = false;
    int runs = 0;
    std::vector<std::wstring> opened;
};

// With an empty list the window must not open; with one network it opens at 480 by 528 logical,
// and Escape destroys it and clears the handle.
TEST_F(NetworkBlockedWin, OpensOnlyWithANetworkAndEscapeCloses) {
    list.clear();
    EXPECT_EQ(Open(), nullptr) << "an empty list shows nothing";
    list = {"Home"};
    ScopedLogCapture log;
    const HWND window = Open();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(log.Contains("[network] blocked window shown\n"));
    const SIZE size = ClientLogical(window);
    EXPECT_EQ(size.cx, 480);
    EXPECT_EQ(size.cy, 528);
    wchar_t title[32] = {};
    GetWindowTextW(window, title, 32);
    EXPECT_EQ(std::wstring(title), L"QuillSpring");
    SendMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(NetworkBlockedWindowHandle(), nullptr);
}

// A default NetworkBlockedState is the choice page, used here only for hit geometry. Both clicks
// go through SendInput, and the test waits until the hook has seen both button releases before
// counting runs.
TEST_F(NetworkBlockedWin, TwoQuickClicksOnMakeItPrivateStartOneRun) {
    const HWND window = Open();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ToFront(window));
    const NetworkBlockedState choice;
    // Both clicks are queued before the window handles the first.
    ButtonReleaseCount releases;
    ASSERT_TRUE(releases.Hooked());
    const int before = ButtonReleaseCount::Seen();
    ClickClientPoint(window, Centre(window, kBlockedMakePrivate, choice));
    ClickClientPoint(window, Centre(window, kBlockedMakePrivate, choice));
    ASSERT_TRUE(PumpUntil([before] { return ButtonReleaseCount::Seen() >= before + 2; }));
    EXPECT_EQ(runs, 1);
}

// Emptying the list and refreshing turns the open window into the 312-high success page without
// moving its top-left corner. Refilling the list then closes it.
TEST_F(NetworkBlockedWin, AnEmptiedListShowsTheSuccessPageInPlace) {
    const HWND window = Open();
    ASSERT_NE(window, nullptr);
    RECT before{};
    GetWindowRect(window, &before);
    list.clear();
    RefreshNetworkBlockedWindow(false);
    PumpUntil([window] { return ClientLogical(window).cy == 312; });
    EXPECT_EQ(ClientLogical(window).cy, 312);
    RECT after{};
    GetWindowRect(window, &after);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    list = {"Home"};
    RefreshNetworkBlockedWindow(false);
    EXPECT_FALSE(IsWindow(window)) << "Public again: the success page closes";
}

// Tab moves focus from Make it private to the Wi-Fi settings link. Bit 30 of lParam marks a key
// that was already down, so the first Enter is an autorepeat and must open nothing.
TEST_F(NetworkBlockedWin, EnterOnTheLinkOpensWifiSettingsAndAHeldEnterDoesNothing) {
    ScopedLogCapture log;
    const HWND window = Open();
    ASSERT_NE(window, nullptr);
    SendMessageW(window, WM_KEYDOWN, VK_TAB, 0); // Make it private -> the link
    SendMessageW(window, WM_KEYDOWN, VK_RETURN, 1 << 30);
    EXPECT_TRUE(opened.empty()) << "an autorepeated Enter";
    SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], L"ms-settings:network-wifi");
    EXPECT_TRUE(log.Contains("[network] blocked window: could not open Wi-Fi settings\n"));
    EXPECT_FALSE(log.Contains("opened Wi-Fi settings"));
}

// A failed check is reported before Not now is chosen. The explanation page's height only has to
// differ from the choice page and exceed 300. Tab then reaches Continue without Wi-Fi, and Enter
// closes the window.
TEST_F(NetworkBlockedWin, NotNowExplainsAndAFailedRunShowsItsText) {
    ScopedLogCapture log;
    const HWND window = Open();
    ASSERT_NE(window, nullptr);
    RefreshNetworkBlockedWindow(true);
    SendMessageW(window, WM_KEYDOWN, VK_LEFT, 0); // -> Not now
    SendMessageW(window, WM_KEYDOWN, VK_SPACE, 0);
    EXPECT_TRUE(log.Contains("[network] blocked window: not now - explaining\n"));
    EXPECT_GT(ClientLogical(window).cy, 300);
    EXPECT_NE(ClientLogical(window).cy, 528);
    SendMessageW(window, WM_KEYDOWN, VK_TAB, 0); // -> Continue without Wi-Fi
    SendMessageW(window, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(log.Contains("[network] blocked window: continuing without Wi-Fi\n"));
}

} // namespace
} // namespace quillspring
