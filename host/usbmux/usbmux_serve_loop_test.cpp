// The tier's loop against a scripted service: phases, their texts and de-duplication, back-off,
// the device choice, and handing the tunnel on.
#include "host/usbmux/usbmux_serve_loop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring {
namespace {

using testing::ConnectResultPlist;
using testing::DeviceListLayout;
using testing::DeviceListPlist;
using testing::ListedDevice;
using testing::ReplyPacket;
using testing::ScriptedUsbmuxService;
using Phase = UsbmuxServePhase;

// Every test in this file dials port 27184, so this text is the first status of every run.
const std::string kWatching =
    "watching Apple Mobile Device Service for a USB device (dialing port 27184)";
const std::string kUnreachable =
    "Apple Mobile Device Service not reachable on 127.0.0.1:27015 - install the free Apple "
    "Devices app (or iTunes) to enable the iOS cable tier; WiFi is unaffected";
const std::string kNoDevice = "no USB device attached - waiting";

// Covers every phase: AppNotListening with and without a device, and DialFailed for each result
// name, including 42, which falls to "unknown". The last three checks cover names that only the
// loop's other phases use.
TEST(DescribeServePhase, Texts) {
    const UsbmuxDevice device{7, "F2LX1234", "USB"};
    struct Case {
        Phase phase;
        const UsbmuxDevice* device;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {Phase::Watching, nullptr, 0, kWatching},
        {Phase::ServiceUnreachable, nullptr, -3, kUnreachable},
        {Phase::NoDevice, nullptr, 0, kNoDevice},
        {Phase::AppNotListening, &device, 3,
         "device 7 (F2LX1234) attached, but nothing is listening on :27184 - tap \"Connect over "
         "USB\" in the app"},
        {Phase::AppNotListening, nullptr, 3,
         "device attached, but nothing is listening on :27184 - tap \"Connect over USB\" in the "
         "app"},
        {Phase::TunnelUp, &device, 0, "tunnel up -> device 7 (F2LX1234) :27184"},
        {Phase::DialFailed, &device, -1, "usbmux dial failed: malformed reply"},
        {Phase::DialFailed, nullptr, -2, "usbmux dial failed: transport error"},
        {Phase::DialFailed, nullptr, 1, "usbmux dial failed: bad command"},
        {Phase::DialFailed, nullptr, 2, "usbmux dial failed: device not connected"},
        {Phase::DialFailed, nullptr, 42, "usbmux dial failed: unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DescribeServePhase(c.phase, c.device, 27184, c.result), c.text);
    }
    EXPECT_EQ(UsbmuxResultName(3), std::string("port not available (app not listening yet)"));
    EXPECT_EQ(UsbmuxResultName(-3), std::string("Apple Mobile Device Service not reachable"));
    EXPECT_EQ(UsbmuxResultName(0), std::string("OK"));
}

// Tag 1 is the one a ListDevices reply carries; ConnectReply below uses tag 2 for the Connect.
std::vector<uint8_t> ListReply(const std::vector<ListedDevice>& devices) {
    return ReplyPacket(DeviceListPlist(devices, DeviceListLayout::Nested), 1);
}

// Bytes appended after the Connect reply arrive on the same connection once it has become the
// tunnel, which is where `serve` reads them.
std::vector<uint8_t> ConnectReply(int number, std::string_view tunnelBytes = {}) {
    std::vector<uint8_t> bytes = ReplyPacket(ConnectResultPlist(number), 2);
    bytes.insert(bytes.end(), tunnelBytes.begin(), tunnelBytes.end());
    return bytes;
}

// Runs the loop until the script is used up and the last connection closed, recording what it
// reports.
struct LoopRun {
    ScriptedUsbmuxService service;
    std::vector<std::string> statuses;
    std::vector<Phase> phases;
    std::vector<uint32_t> sleeps;
    // "-" stands in for the first bytes when the tunnel yields none.
    std::vector<std::string> served; // "<id>:<first tunnel bytes>"
    std::atomic<bool> stop{false};
    bool withServe = true;

    void Run(std::string_view wantedSerial = {}) {
        UsbmuxServeCallbacks callbacks;
        // The loop stops once the script is used up and every scripted connection is closed.
        // Checking `alive()` matters because the loop reads `keepRunning` again while the final
        // Connect's connection is still open. With only `Exhausted()` that last tunnel would be
        // closed unserved.
        callbacks.keepRunning = [&] {
            return !stop && !(service.Exhausted() && service.alive() == 0);
        };
        if (withServe) {
            callbacks.serve = [&](std::unique_ptr<IUsbmuxTransport> tunnel,
                                  const UsbmuxDevice& device) {
                // Reads exactly five bytes, the length of each scripted tunnel payload; a failed
                // receive is recorded as "-".
                char hello[5] = {};
                const bool got = tunnel->Receive(reinterpret_cast<uint8_t*>(hello), sizeof hello);
                served.push_back(std::to_string(device.deviceId) + ":" +
                                 (got ? std::string(hello, sizeof hello) : "-"));
            };
        }
        callbacks.status = [&](const std::string& text) { statuses.push_back(text); };
        callbacks.phase = [&](Phase phase) { phases.push_back(phase); };
        UsbmuxServeSeams seams;
        seams.openTransport = service.Factory();
        // Waits are recorded instead of slept, so back-off values can be checked without the test
        // taking seconds.
        seams.sleep = [&](uint32_t ms) { sleeps.push_back(ms); };
        RunUsbmuxServeLoop(callbacks, seams, 27184, wantedSerial);
    }
};

// Five absent passes produce one ServiceUnreachable report and five 2000 ms waits. The Watching
// text appears in `statuses` but not in `phases`.
TEST(UsbmuxServeLoop, AServiceThatStaysAwayIsReportedOnce) {
    LoopRun run;
    for (int i = 0; i < 5; ++i) run.service.Unreachable();
    run.Run();
    EXPECT_EQ(run.statuses, (std::vector<std::string>{kWatching, kUnreachable}));
    EXPECT_EQ(run.phases, std::vector<Phase>{Phase::ServiceUnreachable});
    EXPECT_EQ(run.sleeps, (std::vector<uint32_t>(5, 2000)));
}

// The passes are: only a Network entry, so NoDevice; device 7 with result 3, so AppNotListening;
// the same again, de-duplicated; result 0, so TunnelUp and the session reads "hello" with no wait;
// then an empty list, reported as NoDevice again because of Forget. That makes four 1000 ms waits.
TEST(UsbmuxServeLoop, AttachTunnelSessionThenDetach) {
    LoopRun run;
    run.service.Answer(ListReply({{2, "WIFI", "Network"}})); // a Network entry is no cable
    run.service.Answer(ListReply({{2, "WIFI", "Network"}, {7, "SER7", "USB"}}));
    run.service.Answer(ConnectReply(3));
    run.service.Answer(ListReply({{7, "SER7", "USB"}}));
    run.service.Answer(ConnectReply(3));
    run.service.Answer(ListReply({{7, "SER7", "USB"}}));
    run.service.Answer(ConnectReply(0, "hello"));
    run.service.Answer(ListReply({})); // detached while the session ran
    run.Run();

    const std::string appNotListening =
        "device 7 (SER7) attached, but nothing is listening on :27184 - tap \"Connect over "
        "USB\" in the app";
    EXPECT_EQ(run.statuses,
              (std::vector<std::string>{kWatching, kNoDevice, appNotListening,
                                        "tunnel up -> device 7 (SER7) :27184", kNoDevice}));
    EXPECT_EQ(run.phases, (std::vector<Phase>{Phase::NoDevice, Phase::AppNotListening,
                                              Phase::TunnelUp, Phase::NoDevice}));
    EXPECT_EQ(run.sleeps, (std::vector<uint32_t>{1000, 1000, 1000, 1000}));
    // The connection that was asked to connect is the one the session reads.
    EXPECT_EQ(run.served, std::vector<std::string>{"7:hello"});
    EXPECT_EQ(run.service.alive(), 0);
}

// A list header announcing 8 MiB + 1 is malformed. The Connect answer 5, outside 0..3, is expected
// as a malformed reply too, and a hang-up is a transport error. Each is reported even though the
// first two texts repeat.
TEST(UsbmuxServeLoop, DialFailuresAreReportedEveryTime) {
    LoopRun run;
    run.service.Answer(testing::ReplyHeader(0x800001, 1));
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer(ConnectReply(5));
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer({}); // hangs up on the Connect
    run.Run();
    EXPECT_EQ(run.statuses,
              (std::vector<std::string>{kWatching, "usbmux dial failed: malformed reply",
                                        "usbmux dial failed: malformed reply",
                                        "usbmux dial failed: transport error"}));
    EXPECT_EQ(run.phases, (std::vector<Phase>(3, Phase::DialFailed)));
    EXPECT_EQ(run.sleeps, (std::vector<uint32_t>{1000, 1000, 1000}));
}

// The first pass lists fine but cannot open the Connect connection, and the second cannot list.
// Both passes are one ServiceUnreachable report with 2000 ms waits, and the third pass brings the
// tunnel up.
TEST(UsbmuxServeLoop, AServiceGoneBetweenListingAndConnectingBacksOffLonger) {
    LoopRun run;
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Unreachable();
    run.service.Unreachable();
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer(ConnectReply(0, "abcde"));
    run.Run();
    EXPECT_EQ(run.statuses, (std::vector<std::string>{kWatching, kUnreachable,
                                                      "tunnel up -> device 4 (S4) :27184"}));
    EXPECT_EQ(run.phases, (std::vector<Phase>{Phase::ServiceUnreachable, Phase::TunnelUp}));
    EXPECT_EQ(run.sleeps, (std::vector<uint32_t>{2000, 2000}));
    EXPECT_EQ(run.served, std::vector<std::string>{"4:abcde"});
}

// Only id 3 qualifies: id 1 has another serial, and id 2 has the serial but is a Network entry.
TEST(UsbmuxServeLoop, DialsTheDeviceWithTheWantedSerial) {
    LoopRun run;
    run.service.Answer(ListReply({{1, "AAA", "USB"}, {2, "BBB", "Network"}, {3, "BBB", "USB"}}));
    run.service.Answer(ConnectReply(0, "12345"));
    run.Run("BBB");
    EXPECT_EQ(run.served, std::vector<std::string>{"3:12345"});
    // The second message sent is the Connect; skipping its 16-byte header leaves the plist text
    // that must name device 3.
    const std::vector<uint8_t> connect = run.service.Sent()[1];
    const std::string text(connect.begin() + 16, connect.end());
    EXPECT_NE(text.find("<key>DeviceID</key>\n\t<integer>3</integer>"), std::string::npos);
}

// Both tunnels are reported, because TunnelUp is never de-duplicated, and both are closed when the
// pass drops them.
TEST(UsbmuxServeLoop, WithoutServeTheTunnelIsClosedAndTheLoopGoesOn) {
    LoopRun run;
    run.withServe = false;
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer(ConnectReply(0));
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer(ConnectReply(0));
    run.Run();
    EXPECT_EQ(run.phases, (std::vector<Phase>{Phase::TunnelUp, Phase::TunnelUp}));
    EXPECT_EQ(run.service.alive(), 0);
}

// The hook fires while the Connect connection (the second opened) is being answered, so
// `running()` is already false when the tunnel comes up. Nothing is reported or served, the tunnel
// closes, and no third connection is opened.
TEST(UsbmuxServeLoop, ATunnelThatComesUpWhileStoppingIsClosedUnserved) {
    LoopRun run;
    run.service.Answer(ListReply({{4, "S4", "USB"}}));
    run.service.Answer(ConnectReply(0, "hello"));
    run.service.Answer(ListReply({{4, "S4", "USB"}})); // never reached
    // Quit begins while the service is answering the Connect.
    run.service.OnReceive([&] {
        if (run.service.opened() == 2) run.stop = true;
    });
    run.Run();
    EXPECT_TRUE(run.served.empty());
    EXPECT_TRUE(run.phases.empty());
    EXPECT_EQ(run.service.alive(), 0);
    EXPECT_EQ(run.service.opened(), 2);
}

} // namespace
} // namespace quillspring
