/*
 * Checks each start_plan decision against fixed inputs and expected outputs, with no Windows
 * calls. The connect-window test swaps finding, posting and sleeping for lambdas that count calls
 * and record delays. That way the retry schedule is checked without waiting.
 */
#include "host/startup/start_plan.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

using Args = std::vector<std::string>;

TEST(ScanBridgeArgs, ReadsExactOneShotSwitchesAndTheUsbmuxSerial) {
    // "--tray" is no switch ScanBridgeArgs knows. "--print-settings=1" and the dashless
    // "print-settings" both fail the exact match, so every field keeps its default.
    const BridgeArgs none = ScanBridgeArgs(Args{"--tray", "--print-settings=1", "print-settings"});
    EXPECT_FALSE(none.print_settings);
    EXPECT_FALSE(none.usbmux_serial);

    // Both serial arguments share the prefix, so the later, empty one overwrites "00008030-001A".
    const BridgeArgs all =
        ScanBridgeArgs(Args{"--usbmux-list", "--print-settings", "--support-report",
                            "--make-network-private", "--connect-window", "--allow-preview",
                            "--usbmux-serial=00008030-001A", "--usbmux-serial="});
    EXPECT_TRUE(all.usbmux_list);
    EXPECT_TRUE(all.print_settings);
    EXPECT_TRUE(all.support_report);
    EXPECT_TRUE(all.make_network_private);
    EXPECT_TRUE(all.connect_window);
    EXPECT_TRUE(all.allow_preview);
    ASSERT_TRUE(all.usbmux_serial);
    EXPECT_EQ(*all.usbmux_serial, ""); // the last one wins, even when empty
}

TEST(ScanWaitPids, KeepsNonZeroDecimalIdsInOrder) {
    // Traced in order: 42 is kept and 0 dropped. The empty value, "12x" and "-3" are not decimal
    // ids. 4294967295 is the largest 32-bit value and is kept. 4294967296 overflows and
    // 99999999999 has eleven digits. "wait-pid=5" lacks the prefix. 7 is kept, so the result keeps
    // argument order.
    EXPECT_EQ(ScanWaitPids(Args{"--wait-pid=42", "--wait-pid=0", "--wait-pid=", "--wait-pid=12x",
                                "--wait-pid=-3", "--wait-pid=4294967295", "--wait-pid=4294967296",
                                "--wait-pid=99999999999", "wait-pid=5", "--wait-pid=7"}),
              (std::vector<uint32_t>{42, 4294967295u, 7}));
}

TEST(NeedsSingleInstance, OnlyTheTrayRunTakesTheMutex) {
    EXPECT_TRUE(NeedsSingleInstance(true, {}));
    EXPECT_FALSE(NeedsSingleInstance(false, {}));
    // The pointer-to-member loop sets one one-shot switch at a time, so each is shown to drop the
    // mutex on its own.
    for (bool BridgeArgs::*one_shot :
         {&BridgeArgs::print_settings, &BridgeArgs::support_report,
          &BridgeArgs::make_network_private, &BridgeArgs::usbmux_list}) {
        BridgeArgs args;
        args.*one_shot = true;
        EXPECT_FALSE(NeedsSingleInstance(true, args));
    }
    BridgeArgs connect;
    connect.connect_window = true;
    // connect_window alone still leaves the tray run needing the mutex.
    EXPECT_TRUE(NeedsSingleInstance(true, connect));
}

TEST(PlanTransports, PlacesEachTransport) {
    struct Case {
        bool tray, wifi, wifi_only;
        bool pump_thread, listener_thread;
        MainThreadRole main;
    } cases[] = {
        {true, true, false, true, true, MainThreadRole::MessageLoop},
        {true, false, false, true, false, MainThreadRole::MessageLoop},
        // wifiOnly: the cable is not served in tray mode either.
        {true, true, true, false, true, MainThreadRole::MessageLoop},
        {false, true, false, false, true, MainThreadRole::UsbPump},
        {false, false, false, false, false, MainThreadRole::UsbPump},
        {false, true, true, false, false, MainThreadRole::WifiListener},
    };
    for (const Case& c : cases) {
        const TransportPlan plan = PlanTransports(c.tray, c.wifi, c.wifi_only);
        // The three inputs print as 0/1 digits, such as "101", naming the failing row.
        SCOPED_TRACE(testing::Message() << c.tray << c.wifi << c.wifi_only);
        EXPECT_EQ(plan.usb_pump_thread, c.pump_thread);
        EXPECT_EQ(plan.wifi_listener_thread, c.listener_thread);
        EXPECT_EQ(plan.main_thread, c.main);
    }
}

TEST(ChooseTrayLog, BesideTheProgramThenTheSettingsFolder) {
    const TrayLogChoice choice =
        ChooseTrayLog(std::filesystem::path("apps") / "qs" / "quillspring_host.exe",
                      std::filesystem::path("data") / "QuillSpringHost" / "settings.json");
    // The log goes in the program's folder, and the fallback is the settings file's parent folder.
    EXPECT_EQ(choice.beside_program,
              std::filesystem::path("apps") / "qs" / "quillspring-bridge.log");
    EXPECT_EQ(choice.fallback_folder, std::filesystem::path("data") / "QuillSpringHost");

    // Bare names have no parent path, so the log name stands alone and the fallback is empty.
    const TrayLogChoice bare = ChooseTrayLog("quillspring_host.exe", "settings.json");
    EXPECT_EQ(bare.beside_program, std::filesystem::path("quillspring-bridge.log"));
    EXPECT_TRUE(bare.fallback_folder.empty());
    EXPECT_TRUE(ChooseTrayLog("x", {}).fallback_folder.empty()); // no data folder
}

TEST(ShouldFreeConsole, OnlyAConsoleNobodyElseNeeds) {
    // Without a console window nothing is freed, whatever the other inputs.
    EXPECT_FALSE(ShouldFreeConsole(false, 0, true));
    EXPECT_TRUE(ShouldFreeConsole(true, 1, false));  // our own console window
    EXPECT_FALSE(ShouldFreeConsole(true, 2, false)); // a shell's console, and no log to go to
    EXPECT_TRUE(ShouldFreeConsole(true, 2, true));
}

TEST(BadCopyPath, AppendsBad) {
    EXPECT_EQ(BadCopyPath(std::filesystem::path("d") / "settings.json"),
              std::filesystem::path("d") / "settings.json.bad");
}

TEST(RequestConnectWindow, RetriesFiftyTimesAHundredMillisecondsApart) {
    int finds = 0, posts = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    // The finder always fails, so there are 50 finds and no post. The 49 sleeps show there is no
    // sleep after the final attempt.
    EXPECT_FALSE(RequestConnectWindow(
        [&]() -> void* {
            ++finds;
            return nullptr;
        },
        [&](void*) { ++posts; }, [&](std::chrono::milliseconds d) { sleeps.push_back(d); }));
    EXPECT_EQ(finds, 50);
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(49, std::chrono::milliseconds(100)));

    int window = 0;
    finds = 0;
    sleeps.clear();
    void* posted = nullptr;
    // The window appears on the third find, so two sleeps come first and the posted pointer is the
    // one found.
    EXPECT_TRUE(RequestConnectWindow([&]() -> void* { return ++finds == 3 ? &window : nullptr; },
                                     [&](void* w) { posted = w; },
                                     [&](std::chrono::milliseconds d) { sleeps.push_back(d); }));
    EXPECT_EQ(posted, &window);
    EXPECT_EQ(sleeps.size(), 2u);
}

} // namespace
} // namespace quillspring
