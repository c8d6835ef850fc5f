// The tier's thread: its log lines, the service-unreachable flag, the default for an unserved
// tunnel, and stopping while it waits.
#include "host/usbmux/usbmux_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "host/log.h"
#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring {
namespace {

using testing::ReplyPacket;
using testing::ScriptedUsbmuxService;

void ScriptOneTunnel(ScriptedUsbmuxService& service) {
    service.Answer(ReplyPacket(
        testing::DeviceListPlist({{4, "S4", "USB"}}, testing::DeviceListLayout::Nested), 1));
    service.Answer(ReplyPacket(testing::ConnectResultPlist(0), 2));
}

void WaitFor(const std::atomic<bool>& flag) {
    while (!flag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(UsbmuxThread, LogsPhasesAndKeepsTheUnreachableFlag) {
    ScriptedUsbmuxService service;
    service.Unreachable();
    service.Unreachable();
    ScriptOneTunnel(service);
    std::atomic<bool> quit{false};
    std::atomic<bool> unreachable{false};
    std::vector<bool> flagWhileSleeping;
    std::vector<bool> flagWhileServing;

    UsbmuxThreadConfig config;
    config.openTransport = service.Factory();
    config.sleep = [&](uint32_t) { flagWhileSleeping.push_back(unreachable); };
    config.serve = [&](std::unique_ptr<IUsbmuxTransport>, const UsbmuxDevice&) {
        flagWhileServing.push_back(unreachable);
        quit = true;
    };
    ScopedLogCapture log;
    {
        UsbmuxThread thread(quit, unreachable, std::move(config));
        thread.Start();
        WaitFor(quit);
    }
    EXPECT_EQ(flagWhileSleeping, (std::vector<bool>{true, true}));
    EXPECT_EQ(flagWhileServing, std::vector<bool>{false});
    EXPECT_EQ(log.Text(),
              "[bridge] usbmux: watching Apple Mobile Device Service for a USB device (dialing "
              "port 27184)\n"
              "[bridge] usbmux: Apple Mobile Device Service not reachable on 127.0.0.1:27015 - "
              "install the free Apple Devices app (or iTunes) to enable the iOS cable tier; WiFi "
              "is unaffected\n"
              "[bridge] usbmux: tunnel up -> device 4 (S4) :27184\n");
}

TEST(UsbmuxThread, WithoutASessionTheTunnelIsLoggedAndClosed) {
    ScriptedUsbmuxService service;
    ScriptOneTunnel(service);
    std::atomic<bool> quit{false};
    std::atomic<bool> unreachable{false};
    UsbmuxThreadConfig config;
    config.openTransport = service.Factory();
    // Once the script is used up the service reads as gone; that wait ends the test.
    config.sleep = [&](uint32_t) { quit = true; };
    ScopedLogCapture log;
    {
        UsbmuxThread thread(quit, unreachable, std::move(config));
        thread.Start();
        WaitFor(quit);
    }
    EXPECT_TRUE(log.Contains("[bridge] usbmux: tunnel up -> device 4 (S4) :27184\n"
                             "[bridge] usbmux: no session to run over the tunnel to device 4 "
                             "(S4); closing it\n"));
    EXPECT_EQ(service.alive(), 0);
    EXPECT_TRUE(unreachable);
}

TEST(UsbmuxThread, QuitOrStopEndsAWaitPromptly) {
    for (const bool byQuit : {true, false}) {
        ScriptedUsbmuxService service;  // nothing scripted: the service is away, waits are 2000 ms
        std::atomic<bool> quit{false};
        std::atomic<bool> unreachable{false};
        UsbmuxThreadConfig config;
        config.openTransport = service.Factory();
        std::optional<UsbmuxThread> thread;
        thread.emplace(quit, unreachable, std::move(config));
        thread->Start();
        WaitFor(unreachable);
        const auto start = std::chrono::steady_clock::now();
        if (byQuit) {
            quit = true;
        } else {
            thread->RequestStop();
        }
        thread.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000))
            << (byQuit ? "quit" : "RequestStop");
    }
}

}  // namespace
}  // namespace quillspring
