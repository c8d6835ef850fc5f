// The tier's thread body: its log lines, the service-unreachable flag, the default for an unserved
// tunnel, and quit. Run on the test's own thread: the body returns once quit is requested.
#include "host/usbmux/usbmux_thread.h"

#include <gtest/gtest.h>
#include <vector>

#include "host/base/log.h"
#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring {
namespace {

using testing::ReplyPacket;
using testing::ScriptedUsbmuxService;

// Scripts one listing that shows USB device 4 with serial S4, and one successful Connect that
// carries no tunnel bytes.
void ScriptOneTunnel(ScriptedUsbmuxService& service) {
    service.Answer(ReplyPacket(
        testing::DeviceListPlist({{4, "S4", "USB"}}, testing::DeviceListLayout::Nested), 1));
    service.Answer(ReplyPacket(testing::ConnectResultPlist(0), 2));
}

// `quit` is a plain bool because the thread body runs on the test's own thread. Each test supplies
// `waitForQuit`, which UsbmuxThread asserts is set.
struct TierRun {
    ScriptedUsbmuxService service;
    bool quit = false;
    std::atomic<bool> unreachable{false};
    UsbmuxThreadConfig config;

    TierRun() {
        config.openTransport = service.Factory();
        config.quitRequested = [this] { return quit; };
        config.serviceUnreachable = &unreachable;
    }
};

// Two absent passes leave the flag true during both waits. The TunnelUp phase clears it before
// `serve` runs, and `serve` sets quit so the loop ends after the session. The unreachable line is
// logged only once.
TEST(UsbmuxThread, LogsPhasesAndKeepsTheUnreachableFlag) {
    TierRun run;
    run.service.Unreachable();
    run.service.Unreachable();
    ScriptOneTunnel(run.service);
    std::vector<bool> flagWhileWaiting;
    std::vector<bool> flagWhileServing;
    run.config.waitForQuit = [&](uint32_t) { flagWhileWaiting.push_back(run.unreachable); };
    run.config.serve = [&](std::unique_ptr<IUsbmuxTransport>, const UsbmuxDevice&) {
        flagWhileServing.push_back(run.unreachable);
        run.quit = true;
    };
    ScopedLogCapture log;
    UsbmuxThread(run.config);
    EXPECT_EQ(flagWhileWaiting, (std::vector<bool>{true, true}));
    EXPECT_EQ(flagWhileServing, std::vector<bool>{false});
    EXPECT_EQ(log.Text(),
              "[bridge] usbmux: watching Apple Mobile Device Service for a USB device (dialing "
              "port 27184)\n"
              "[bridge] usbmux: Apple Mobile Device Service not reachable on 127.0.0.1:27015 - "
              "install the free Apple Devices app (or iTunes) to enable the iOS cable tier; WiFi "
              "is unaffected\n"
              "[bridge] usbmux: tunnel up -> device 4 (S4) :27184\n");
}

// With no `serve`, the default logs the tunnel and closes it. The next pass finds the script used
// up and the service gone, so the flag ends true and the single 2000 ms wait is where quit
// arrives.
TEST(UsbmuxThread, WithoutASessionTheTunnelIsLoggedAndClosed) {
    TierRun run;
    ScriptOneTunnel(run.service);
    // Once the script is used up the service reads as gone; quit comes during that wait.
    std::vector<uint32_t> waits;
    run.config.waitForQuit = [&](uint32_t ms) {
        waits.push_back(ms);
        run.quit = true;
    };
    ScopedLogCapture log;
    UsbmuxThread(run.config);
    EXPECT_TRUE(log.Contains("[bridge] usbmux: tunnel up -> device 4 (S4) :27184\n"
                             "[bridge] usbmux: no session to run over the tunnel to device 4 "
                             "(S4); closing it\n"));
    EXPECT_EQ(run.service.alive(), 0);
    EXPECT_EQ(waits, std::vector<uint32_t>{2000});
    EXPECT_TRUE(run.unreachable);
}

} // namespace
} // namespace quillspring
