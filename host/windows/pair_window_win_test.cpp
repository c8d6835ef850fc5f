// The pair window for real on this thread, with its sources faked: its size, the QR code as the
// screen shows it (module by module, and as a file a QR decoder reads back), the close countdown
// driven by WM_TIMER, the tray hint's marker and the blocked line's click.
#include "host/windows/pair_window_win.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/pairing_qr.h"
#include "host/windows/pair_window_model.h"
#include "host/windows/testing/small_window_test_win.h"
#include "host/windows/testing/window_capture_win.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

namespace fs = std::filesystem;

// The fake address source hands out this URL, and the QR test builds its expected matrix from the
// same string, so a mismatch on screen means the window drew something other than what it was
// given.
constexpr char kUrl[] = "https://quillspring.example/pair?v=1&h=192.168.1.40&p=27185";

// Each test shows the real window with sources whose lambdas read the fields below, so a test can
// change devices, Wi-Fi only, the blocked flag or the tray between ticks and clicks and the window
// sees the change on its next read.
class PairWindowWin : public SmallWindowTest {
protected:
    // The base fixture finds the open window through PairWindowHandle to destroy it, and clears
    // the sources by installing an empty set.
    PairWindowWin() : SmallWindowTest(PairWindowHandle, [] { SetPairWindowSources({}); }) {}

    void SetUp() override {
        // The folder is per process and per test so parallel runs and neighbouring tests never
        // share a tray-hint marker; it is removed first so a marker left by an aborted run cannot
        // hide the balloon.
        folder_ = fs::temp_directory_path() /
                  ("qs-pair-" + std::to_string(GetCurrentProcessId()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        PairWindowSources s;
        s.pairing_address = [] { return PairingAddress{"192.168.1.40", 27185, kUrl}; };
        // Sources not set here, such as held sessions or the USB bridge state, stay empty.
        s.dialled_sessions = [this] { return devices; };
        s.listener_up = [] { return true; };
        s.wifi_on = [] { return true; };
        s.wifi_only = [this] { return wifi_only; };
        s.wifi_blocked = [this] { return blocked; };
        s.show_network_blocked_window = [this] { ++blocked_window_calls; };
        // The settings file lives in the per-test folder; the hint test expects the marker beside
        // it in that same folder.
        s.settings_file_path = [this] { return (folder_ / "settings.json").wstring(); };
        s.tray_exists = [this] { return tray; };
        // Each balloon's text is kept and reported as shown, so a test can count balloons and
        // check their wording.
        s.show_hint_balloon = [this](const std::wstring& text) {
            balloons.push_back(text);
            return true;
        };
        SetPairWindowSources(std::move(s));
    }
    void TearDown() override {
        // The base teardown runs first, so the window is gone and the sources are cleared before
        // the folder goes; the error_code overload keeps a failed removal from throwing.
        SmallWindowTest::TearDown();
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }

    // Returns the painted window with its queue drained, or null when the show call opened
    // nothing.
    HWND Open(bool connect) {
        ShowPairWindow(connect);
        return Shown();
    }

    fs::path folder_;
    int devices = 0;
    bool wifi_only = false;
    bool blocked = false;
    bool tray = false; // the hint needs a tray; only its own test has one
    int blocked_window_calls = 0;
    std::vector<std::wstring> balloons;
};

TEST_F(PairWindowWin, ConnectModeWithWifiOnlyOpensThePairCardAndASecondCallKeepsIt) {
    wifi_only = true;
    const HWND window = Open(true);
    ASSERT_NE(window, nullptr);
    RECT client{};
    GetClientRect(window, &client);
    const int dpi = GetWindowDpi(window);
    // The client width comes back in device pixels and is converted at the window's DPI to compare
    // with the logical layout width.
    EXPECT_EQ(DeviceToLogical(client.right, dpi), kPairWindowWidth);
    wchar_t title[128] = {};
    GetWindowTextW(window, title, 128);
    EXPECT_EQ(std::wstring(title), LoadUiString(1300));
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    EXPECT_EQ(std::wstring(name), kPairWindowClass);

    ShowPairWindow(true);
    EXPECT_EQ(PairWindowHandle(), window) << "the open window only comes forward";

    // The window is destroyed directly so the next show opens a new one; showing while it is open
    // would keep the old mode.
    DestroyWindow(window);
    wifi_only = false;
    const HWND wide = Open(true);
    GetClientRect(wide, &client);
    EXPECT_EQ(DeviceToLogical(client.right, GetWindowDpi(wide)), kConnectWindowWidth);
}

// Every module centre on the screen is dark exactly where the matrix says; the capture is also
// kept for a decoder that was not written here (zbarimg reads it back in the ctest check).
TEST_F(PairWindowWin, TheScreenShowsTheCodeOfThePairingAddress) {
    const HWND window = Open(true);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ToFront(window));
    const QrMatrix qr = BuildQrMatrix(kUrl);
    ASSERT_TRUE(qr.ok);
    const int dpi = GetWindowDpi(window);
    RECT client{};
    GetClientRect(window, &client);
    // The layout with the heights the window measured: its client height gives them back.
    const int h2 = MeasureTextHeight(LoadUiString(1315), kConnectWindowWidth - 188, 36);
    const int height = DeviceToLogical(client.bottom, dpi);
    // The window's first measured height is not exposed, so it is recovered: with h1 = 0 the
    // layout is short by exactly h1, e.g. a 600-unit client against 560 computed gives h1 = 40.
    const int h1 = height - ComputePairLayout(true, qr.size, 0, h2).client_height;
    const PairLayout layout = ComputePairLayout(true, qr.size, h1, h2);
    ASSERT_EQ(layout.client_height, height);
    // In connect mode the code sits inside the Wi-Fi card, which starts to the right of the USB
    // card.
    const int left = PairCodeLeft(PairWifiCardLeft(true), layout);
    // Counts the modules whose screen shade disagrees with the matrix; -1 means there was no
    // capture or a module centre lies outside it.
    const auto wrong_modules = [&](const ScreenPixels& image) {
        if (image.pixels.empty()) return -1;
        int wrong = 0;
        for (uint32_t r = 0; r < qr.size; ++r) {
            for (uint32_t c = 0; c < qr.size; ++c) {
                const UiRect m = QrModuleRect(left, layout, r, c);
                // Each module's centre in logical units, scaled to device pixels to index the
                // capture.
                const int x = LogicalToDevice((m.left + m.right) / 2, dpi);
                const int y = LogicalToDevice((m.top + m.bottom) / 2, dpi);
                if (x >= image.width || y >= image.height) return -1;
                const uint32_t p = image.At(x, y);
                // The three 8-bit channels sum to 0..765; below 384, about half, counts as dark.
                // The matrix is read column first.
                const int brightness = ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
                if ((brightness < 384) != qr.Dark(c, r)) ++wrong;
            }
        }
        return wrong;
    };
    // The paint reaches the screen after the window has drawn it; the screen is read until it
    // shows the code, or the time is up and the last read is judged.
    ScreenPixels image;
    PumpUntil([&] {
        // The capture reads the screen, not the window's buffer, so each try forces a fresh paint
        // before reading.
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        image = CaptureClient(window);
        return wrong_modules(image) == 0;
    });
    // Judged once more after the pump, so a time-out fails with the actual count of wrong modules.
    EXPECT_EQ(wrong_modules(image), 0);
    EXPECT_TRUE(SaveBmp(image, "pair-window-qr.bmp"));
    std::ofstream("pair-window-qr.expected", std::ios::binary) << kUrl;
}

TEST_F(PairWindowWin, ClosesTwoTicksAfterANewDeviceAndStaysWhenItLeaves) {
    ScopedLogCapture log;
    HWND window = Open(false);
    ASSERT_NE(window, nullptr);
    devices = 1;
    // The tick is sent straight to the window procedure with timer id 1, so the test decides when
    // each tick happens.
    SendMessageW(window, WM_TIMER, 1, 0);
    EXPECT_TRUE(log.Contains("[bridge] pair window: device connected, closing in 3 s\n"));
    devices = 0;
    SendMessageW(window, WM_TIMER, 1, 0);
    EXPECT_TRUE(log.Contains("[bridge] pair window: device dropped, staying open\n"));
    // The drop cancelled the countdown, so three quiet ticks leave the window open.
    for (int i = 0; i < 3; ++i) SendMessageW(window, WM_TIMER, 1, 0);
    EXPECT_TRUE(IsWindow(window));

    devices = 1;
    SendMessageW(window, WM_TIMER, 1, 0);
    SendMessageW(window, WM_TIMER, 1, 0);
    // Traced from here: the first tick sees the new device, the second keeps the window, and the
    // third closes it.
    EXPECT_TRUE(IsWindow(window));
    SendMessageW(window, WM_TIMER, 1, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(PairWindowHandle(), nullptr);
}

TEST_F(PairWindowWin, TheFirstCloseWritesTheMarkerAndShowsTheHintOnce) {
    ScopedLogCapture log;
    tray = true;
    HWND window = Open(false);
    ASSERT_NE(window, nullptr);
    // Escape sent to the window goes the same way as a close: the marker file, the balloon, then
    // the window is destroyed.
    SendMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(fs::exists(folder_ / "tray-hint-shown"));
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0], LoadUiString(1216));
    EXPECT_TRUE(log.Contains("[bridge] tray hint balloon shown\n"));

    window = Open(false);
    // The marker written by the first close stays in the folder, so the second close also finds it
    // there.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(balloons.size(), 1u) << "once per process";
}

TEST_F(PairWindowWin, AClickOnTheBlockedLineOpensTheNetworkBlockedWindow) {
    blocked = true;
    const HWND window = Open(false);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ToFront(window));
    RECT client{};
    GetClientRect(window, &client);
    const int dpi = GetWindowDpi(window);
    // The pair layout this time, since the window opened in pair mode, so the width differs from
    // the connect test.
    const int h2 = MeasureTextHeight(LoadUiString(1315), kPairWindowWidth - 188, 36);
    const QrMatrix qr = BuildQrMatrix(kUrl);
    const int height = DeviceToLogical(client.bottom, dpi);
    const int h1 = height - ComputePairLayout(false, qr.size, 0, h2).client_height;
    const UiRect line = PairBlockedLineArea(28, ComputePairLayout(false, qr.size, h1, h2));
    const POINT centre{LogicalToDevice((line.left + line.right) / 2, dpi),
                       LogicalToDevice((line.top + line.bottom) / 2, dpi)};
    // The click is real input at the cursor, which is why the window was brought to the front
    // first.
    ASSERT_TRUE(ClickAndWait(window, centre));
    EXPECT_EQ(blocked_window_calls, 1);

    blocked = false;
    // The same point clicked with the warning gone must not reach the blocked window.
    ASSERT_TRUE(ClickAndWait(window, centre));
    EXPECT_EQ(blocked_window_calls, 1) << "no warning line, no window";
}

} // namespace
} // namespace quillspring
