/*
 * Checks the pair-window model with fixed numbers: layout rows for several QR sizes in both modes,
 * module and hit rectangles, status-line precedence, the device count, the close countdown tick by
 * tick, and the tray-hint path.
 */
#include "host/windows/pair_window_model.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(PairWindowModel, LayoutFollowsTheCodeSize) {
    struct Case {
        uint32_t modules;
        int m;
        int q;
    };
    // Each case is modules, pixels per module and code size: 41→49/4, 45→53/4, 57→65/3, 105→113
    // clamped to 2, and 0 keeps the 96 placeholder.
    constexpr Case kCases[] = {{33, 5, 205}, {41, 4, 196},  {45, 4, 212},
                               {57, 3, 195}, {105, 2, 226}, {0, 0, 96}};
    for (const Case& c : kCases) {
        // Only the width depends on the mode; every row must match in pair and connect mode alike.
        for (bool connect : {false, true}) {
            const PairLayout l = ComputePairLayout(connect, c.modules, 54, 36);
            EXPECT_EQ(l.module, c.m) << c.modules;
            EXPECT_EQ(l.code, c.q) << c.modules;
            EXPECT_EQ(l.width, connect ? 724 : 380);
            EXPECT_EQ(l.code_top, 54 + 176);
            EXPECT_EQ(l.separator, l.code_top + c.q + 16);
            EXPECT_EQ(l.status_top, l.separator + 42);
            EXPECT_EQ(l.card_bottom, l.status_top + 48);
            EXPECT_EQ(l.footer_top, l.status_top + 64);
            EXPECT_EQ(l.client_height, l.footer_top + 36 + 28);
        }
    }
    // H1 36, H2 36, 33 modules: every row of the window, as one figure.
    EXPECT_EQ(ComputePairLayout(false, 33, 36, 36).client_height,
              36 + 176 + 205 + 16 + 42 + 64 + 36 + 28);
}

TEST(PairWindowModel, CodeModulesSitInsideTheQuietZoneOfTheCentredCode) {
    const PairLayout l = ComputePairLayout(true, 33, 36, 36);
    const int left = PairCodeLeft(PairWifiCardLeft(true), l);
    // Connect-mode Wi-Fi card at 372: (372 + 372 + 324 - 205) / 2.
    EXPECT_EQ(left, (372 + 372 + 324 - 205) / 2);
    // code_top is 36 + 176 = 212, and module (0,0) sits 4 × 5 = 20 px further in on both axes, at
    // y 232.
    EXPECT_EQ(QrModuleRect(left, l, 0, 0), (UiRect{left + 20, 232, left + 25, 237}));
    // Module 32 ends at (32 + 4 + 1) × 5 = 185 = 205 - 20, leaving a 20-px quiet zone on the right
    // as on the left.
    EXPECT_EQ(QrModuleRect(left, l, 32, 32).right, left + l.code - 20);
    // With no code the 96-px placeholder is centred: 28 + 114.
    EXPECT_EQ(PairCodeLeft(28, ComputePairLayout(false, 0, 36, 36)), 28 + (324 - 96) / 2);
}

TEST(PairWindowModel, HitAreas) {
    const PairLayout l = ComputePairLayout(false, 33, 36, 36);
    // Card at 28: left 29, right 28 + 323 = 351.
    EXPECT_EQ(PairBlockedLineArea(28, l), (UiRect{29, l.status_top, 351, l.status_top + 47}));
    // Width 380 gives 236 to 352. With h2 54 the button drops by (54 - 36) / 2 = 9.
    EXPECT_EQ(PairDoneButton(380, 500, 36), (UiRect{236, 500, 352, 536}));
    EXPECT_EQ(PairDoneButton(380, 500, 54), (UiRect{236, 509, 352, 545}));
}

TEST(PairWindowModel, StatusLine) {
    using R = StatusRole;
    struct Case {
        const char* what;
        bool up, wifi;
        int devices, held;
        bool blocked;
        PairStatusLine line;
    };
    // The second case shows a down listener hiding devices. The third shows devices hiding a
    // blocked network. The fourth shows one held device switching to the waiting state and a
    // Warning dot.
    const Case kCases[] = {
        {"listener down, wifi off", false, false, 0, 0, true, {1305, false, 0, 0, R::Warning}},
        {"listener down, wifi on", false, true, 2, 0, true, {1306, false, 0, 0, R::Warning}},
        {"devices streaming", true, true, 2, 0, true, {8008, true, 2, 202, R::Ok}},
        {"a device held", true, true, 1, 1, false, {8008, true, 1, 204, R::Warning}},
        {"blocked", true, true, 0, 0, true, {1500, false, 0, 0, R::Warning}},
        {"idle", true, true, 0, 0, false, {1307, false, 0, 0, R::Accent}},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(ChoosePairStatusLine(c.up, c.wifi, c.devices, c.held, c.blocked), c.line)
            << c.what;
    }
    EXPECT_EQ(UsbStatusRole(2), R::Ok);
    EXPECT_EQ(UsbStatusRole(0), R::Accent);
    EXPECT_EQ(UsbStatusRole(4), R::Warning);
}

TEST(PairWindowModel, DeviceCountIsStreamingUsbAndDialledSessions) {
    EXPECT_EQ(ConnectedDeviceCount(false, 0), 0);
    EXPECT_EQ(ConnectedDeviceCount(true, 0), 1);
    EXPECT_EQ(ConnectedDeviceCount(true, 2), 3);
    // A negative session count clamps to zero.
    EXPECT_EQ(ConnectedDeviceCount(false, -1), 0);
}

// Open(0), then count 1: connected with countdown 2; then 1; then 0 and close. A drop to 0
// cancels. Opening at 1 never closes until the count falls to 0 and rises again.
TEST(PairWindowModel, CountdownClosesTwoTicksAfterTheNewDevice) {
    PairCountdown c;
    c.Open(0);
    PairCountdown::Tick t = c.OnTick(1);
    EXPECT_TRUE(t.connected);
    EXPECT_FALSE(t.close);
    EXPECT_FALSE(c.OnTick(1).close);
    t = c.OnTick(1);
    EXPECT_TRUE(t.close);
    EXPECT_FALSE(t.connected);

    c.Open(0);
    EXPECT_TRUE(c.OnTick(1).connected);
    t = c.OnTick(0);
    EXPECT_TRUE(t.dropped);
    EXPECT_FALSE(t.close);
    EXPECT_EQ(c.countdown(), -1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.OnTick(0).close);

    c.Open(1); // a device already there does not close the window
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.OnTick(1).close);
    EXPECT_FALSE(c.OnTick(0).close);
    EXPECT_EQ(c.baseline(), 0) << "the baseline follows a device leaving";
    EXPECT_TRUE(c.OnTick(1).connected);
}

TEST(PairWindowModel, TrayHintMarkerBesideTheSettingsFile) {
    // Mixed separators: the last one, '\', is the cut, and the result keeps the forward slashes
    // before it.
    EXPECT_EQ(TrayHintMarkerPath(L"C:\\a\\settings.json"), L"C:\\a\\tray-hint-shown");
    EXPECT_EQ(TrayHintMarkerPath(L"settings.json"), L".\\tray-hint-shown");
    EXPECT_EQ(TrayHintMarkerPath(L"C:/a/b\\settings.json"), L"C:/a/b\\tray-hint-shown");
}

} // namespace
} // namespace quillspring
