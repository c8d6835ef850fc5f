// The adapter and its display slots, driven through the simulated framework and real loopback
// connections.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

#include "common/container_id_family.h"
#include "drivers/display/capture/swap_chain_processor_win.h"
#include "drivers/display/monitors/edid.h"
#include "drivers/display/testing/driver_on_simulation_win_test.h"
#include "platform/iddcx/sim_edid_reader.h"

namespace quillspring {
namespace {

using iddsim::SimCall;
using iddsim::SimEvent;
using iddsim::SimEventKind;
using iddsim::SimMode;

using AdapterTest = DriverOnSimulation;

// Builds the exact line the driver logs when a slot is plugged in, with the EDID serial for the
// slot and requested size, so a test can wait for it; how names where the mode came from.
std::string PluggedLine(uint32_t slot, const ClientModeRequest& m, const char* how) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "display slot %u plugged in for %ux%u@%u (%s, edid serial %08x)", slot, m.width,
                  m.height, m.refreshHz, how, ComputeEdidSerial(slot, m.width, m.height));
    return text;
}

// The device's view: the stream announcement and the display id that follows it.
void ExpectAnnouncement(TestDeviceClient& device, uint32_t slot, uint32_t width, uint32_t height,
                        uint32_t fps) {
    // The Hello and then the DisplayId are read by type; the display id must be the member of the
    // virtual container family whose index is the slot.
    const auto hello = device.NextOfType(StreamMessageType::Hello);
    ASSERT_TRUE(hello);
    const auto h = ParseHello(hello->payload);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->encoderKind, static_cast<uint8_t>(EncoderKind::Nvenc))
        << "the stand-in NVENC library encodes";
    EXPECT_EQ(h->width, width);
    EXPECT_EQ(h->height, height);
    EXPECT_EQ(h->fpsNum, fps);
    EXPECT_EQ(h->fpsDen, 1u);
    const auto id = device.NextOfType(StreamMessageType::DisplayId);
    ASSERT_TRUE(id);
    const auto guid = ParseDisplayId(id->payload);
    ASSERT_TRUE(guid);
    EXPECT_EQ(VirtualContainerIdFamily::MemberIndex(*guid), slot);
}

// DeviceAdd reports the seven callbacks registered, the single D0Entry comes from D3Final as on a
// first start, and the one AdapterInitAsync asks for eight monitors with the listed description.
// The listener logs only once the adapter is up.
TEST_F(AdapterTest, StartsAnAdapterForEightMonitorsWithTheSevenCallbacks) {
    StartDriver();
    const auto add = sim_.Events().OfKind(SimEventKind::DeviceAdd);
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].count, 7u) << add[0].detail;
    const auto d0 = sim_.Events().OfKind(SimEventKind::D0Entry);
    ASSERT_EQ(d0.size(), 1u);
    EXPECT_EQ(d0[0].detail, "D3Final");
    const auto init = sim_.Events().OfKind(SimEventKind::AdapterInitAsync);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].count, 8u);
    EXPECT_EQ(
        init[0].detail,
        "\"QuillSpring Virtual Display\" model \"QuillSpring USB Display\" by \"QuillSpring\", "
        "transmission 3, hardware 1.0.0, firmware 1.0.0");
    EXPECT_TRUE(WaitForLog("DeviceListener: listening on loopback"));
}

TEST_F(AdapterTest, AClientModeWithinTheWindowGivesAMonitorAtThatMode) {
    StartDriver();
    // This mode lies within the window of accepted client modes, so the monitor is made for it
    // instead of for a default.
    const ClientModeRequest mode{2400, 1080, 120};
    auto device = Connect(mode);

    size_t at = 0;
    const auto created = WaitForEvent(SimEventKind::MonitorCreate, at);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->connector, 0u);
    EXPECT_EQ(created->containerId, VirtualContainerIdFamily::Member(0));
    const auto edid = iddsim::SummariseEdid(created->edid);
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->hardwareId, "VQK0001");
    EXPECT_EQ(edid->name, "QuillSpring");
    // The EDID carries the client's own mode as preferred and a serial computed from the slot and
    // that size.
    EXPECT_EQ(edid->serial, ComputeEdidSerial(0, 2400, 1080));
    EXPECT_EQ(edid->preferred, (SimMode{2400, 1080, 120}));

    const auto commit = WaitForEvent(SimEventKind::CommitModes, at);
    ASSERT_TRUE(commit);
    // The committed mode is the offered one the framework chose, not the client's 2400x1080; the
    // announcement and the capture log follow the committed mode.
    EXPECT_EQ(commit->mode, (SimMode{1920, 886, 120})) << "the closest offered mode";
    ExpectAnnouncement(*device, 0, 1920, 886, 120);
    EXPECT_TRUE(WaitForLog(PluggedLine(0, mode, "client mode")));
    EXPECT_TRUE(log_.Contains(
        "ParseMonitorDescription: edid mode 2400x1080@120 -> preferred 1920x886@120"));
    EXPECT_TRUE(log_.Contains("CommitModes captured 1920x886 (landscape)"));
    EXPECT_TRUE(log_.Contains(
        "client connected -> display slot 0, arrival waits for its mode (1/8 active)"));

    // Disconnecting unplugs the very monitor object that was created.
    device->Disconnect();
    const auto departed = WaitForEvent(SimEventKind::MonitorDeparture, at);
    ASSERT_TRUE(departed);
    EXPECT_EQ(departed->object, created->object);
    EXPECT_TRUE(WaitForLog("client disconnected -> display slot 0 unplugged"));
}

TEST_F(AdapterTest, WithoutAClientModeTheDefaultMonitorComesAfterTheWindow) {
    StartDriver();
    // Time is taken before connecting, so the test can show that the monitor waited out the mode
    // window, here at least 1.9 seconds.
    const auto connected = std::chrono::steady_clock::now();
    auto device = Connect(std::nullopt);
    size_t at = 0;
    const auto created = WaitForEvent(SimEventKind::MonitorCreate, at);
    ASSERT_TRUE(created);
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(1900));
    const auto edid = iddsim::SummariseEdid(created->edid);
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->preferred, (SimMode{1920, 1080, 60}));
    // With no mode, the plugged line shows a zero mode, and the default 1920x1080@60 is used for
    // the EDID and the announcement.
    EXPECT_TRUE(WaitForLog(PluggedLine(0, {0, 0, 0}, "no announce, timed out")));
    ExpectAnnouncement(*device, 0, 1920, 1080, 60);
}

// A tiny mode still gives an EDID Windows and the driver accept, so the monitor arrives.
TEST_F(AdapterTest, ATinyClientModeStillArrives) {
    StartDriver();
    // 1x1@1 is far below any usual mode; its arrival must still return STATUS_SUCCESS.
    const ClientModeRequest tiny{1, 1, 1};
    auto device = Connect(tiny);
    EXPECT_TRUE(WaitForLog(PluggedLine(0, tiny, "client mode")));
    size_t at = 0;
    const auto arrival = WaitForEvent(SimEventKind::MonitorArrival, at);
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->status, STATUS_SUCCESS);
}

TEST_F(AdapterTest, AnOrientationFlipRecyclesTheMonitorInTheSameSlot) {
    StartDriver();
    // The first device takes slot 0, so the device under test lands in slot 1; the first
    // MonitorCreate seen is slot 0's and is skipped.
    auto first = Connect(ClientModeRequest{1920, 1080, 60});
    ExpectAnnouncement(*first, 0, 1920, 1080, 60);
    auto device = Connect(ClientModeRequest{2400, 1080, 120});
    ExpectAnnouncement(*device, 1, 1920, 886, 120);
    size_t at = 0;
    WaitForEvent(SimEventKind::MonitorCreate, at);
    const auto landscape = WaitForEvent(SimEventKind::MonitorCreate, at);
    ASSERT_TRUE(landscape);
    ASSERT_EQ(landscape->connector, 1u);

    // Switching the same device to portrait queues one re-cycle: the landscape monitor departs and
    // a new one is created on the same connector and container id, with a serial for the new size
    // and the portrait mode as preferred.
    SendMode(*device, {1080, 2400, 120});
    EXPECT_TRUE(WaitForLog("ClientMode 0x13 1080x2400 (portrait) -> re-cycle queued (slot 1)"));
    const auto departed = WaitForEvent(SimEventKind::MonitorDeparture, at);
    ASSERT_TRUE(departed);
    EXPECT_EQ(departed->object, landscape->object);
    const auto portrait = WaitForEvent(SimEventKind::MonitorCreate, at);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->connector, 1u);
    EXPECT_EQ(portrait->containerId, landscape->containerId);
    const auto edid = iddsim::SummariseEdid(portrait->edid);
    ASSERT_TRUE(edid);
    EXPECT_EQ(edid->serial, ComputeEdidSerial(1, 1080, 2400));
    EXPECT_EQ(edid->preferred, (SimMode{1080, 2400, 120}));
    const auto commit = WaitForEvent(SimEventKind::CommitModes, at);
    ASSERT_TRUE(commit);
    // The committed portrait mode is the committed landscape one turned, 886x1920.
    EXPECT_EQ(commit->mode, (SimMode{886, 1920, 120}));
    ExpectAnnouncement(*device, 1, 886, 1920, 120);
    EXPECT_TRUE(WaitForLog(
        "ClientMode 0x13 -> re-cycle slot 1 to portrait 1080x2400 (was committed 1920x886"));

    // The same request once more, or another portrait size: the monitor stays. The Hello that
    // answers the Resync shows the driver has read both.
    SendMode(*device, {1080, 2400, 120});
    SendMode(*device, {1440, 3120, 60});
    ASSERT_TRUE(device->Send(
        std::vector<uint8_t>{static_cast<uint8_t>(StreamMessageType::Resync), 0, 0, 0, 0}));
    ASSERT_TRUE(device->NextOfType(StreamMessageType::Hello));
    sim_.WaitIdle();
    // Three creates in all: slot 0's monitor, the landscape one and the portrait one.
    EXPECT_EQ(sim_.Events().Count(SimEventKind::MonitorCreate), 3u)
        << "no re-cycle for the same orientation";
    EXPECT_EQ(log_.Count("re-cycle queued"), 1u);
}

// A render adapter that gives no Direct3D device (as when the desktop has no display): every swap
// chain is deleted so that the framework offers another, and the reason is logged once.
TEST_F(AdapterTest, ASwapChainWithoutADeviceIsDeletedAndTheReasonSaidOnce) {
    // The render adapter is set to this LUID before the driver starts; the test then expects no
    // Direct3D device from it.
    sim_.SetRenderAdapterLuid({0x7151, 0x7e57});
    StartDriver();
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    size_t at = 0;
    // Three deletions show that the framework keeps offering swap chains and that each is deleted,
    // while the reason is logged once.
    for (int i = 0; i < 3; ++i) {
        const auto deleted = WaitForEvent(SimEventKind::SwapChainDeleted, at);
        ASSERT_TRUE(deleted) << "swap chain " << i;
    }
    EXPECT_EQ(log_.Count("[quillspring] capture: no Direct3D device on the render adapter hr=0x"),
              1u)
        << log_.Text();
    // Without capture the device never gets a Hello; 300 ms is the time allowed for one.
    EXPECT_FALSE(device->NextOfType(StreamMessageType::Hello, std::chrono::milliseconds(300)))
        << "no capture, so no stream";
}

TEST_F(AdapterTest, EightDevicesGetSlotsTheNinthIsClosedAndAFreedSlotIsReused) {
    StartDriver();
    std::vector<std::unique_ptr<TestDeviceClient>> devices;
    // Devices connect one after another and each waits for its announcement, so slot i goes to the
    // i-th device, and connectors and container ids follow the slots.
    for (uint32_t i = 0; i < 8; ++i) {
        devices.push_back(Connect(ClientModeRequest{1920, 1080, 60}));
        ExpectAnnouncement(*devices.back(), i, 1920, 1080, 60);
    }
    const auto created = sim_.Events().OfKind(SimEventKind::MonitorCreate);
    ASSERT_EQ(created.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(created[i].connector, i);
        EXPECT_EQ(created[i].containerId, VirtualContainerIdFamily::Member(i));
    }
    // Every device learns the count; from the third display on, flag bit 0 says "many".
    for (const auto& device : devices) {
        std::optional<AdvisoryMessage> advisory;
        // Advisories come as displays are added; each device reads them until one reports all
        // eight active.
        while (!advisory || advisory->activeDisplays < 8) {
            const auto message = device->NextOfType(StreamMessageType::Advisory);
            ASSERT_TRUE(message);
            advisory = ParseAdvisory(message->payload);
            ASSERT_TRUE(advisory);
        }
        EXPECT_EQ(*advisory, (AdvisoryMessage{8, 3, 8, kAdvisoryFlagManyDisplays}));
    }

    // The ninth connection is refused: it ends, and the driver logs the eight-display ceiling.
    auto ninth = Connect(ClientModeRequest{1920, 1080, 60});
    EXPECT_TRUE(ninth->WaitForEnd());
    EXPECT_TRUE(WaitForLog(
        "OnClientConnected: at absolute IddCx pool ceiling (8 displays) -> cannot plug in "
        "another display"));

    devices[3]->Disconnect();
    EXPECT_TRUE(WaitForLog("client disconnected -> display slot 3 unplugged"));
    std::optional<AdvisoryMessage> advisory;
    // Waits until device 0 hears of seven active displays, so slot 3 is known to be free before
    // the next device connects.
    while (!advisory || advisory->activeDisplays != 7) {
        const auto message = devices[0]->NextOfType(StreamMessageType::Advisory);
        ASSERT_TRUE(message);
        advisory = ParseAdvisory(message->payload);
    }
    auto tenth = Connect(ClientModeRequest{1280, 800, 60});
    // The freed slot 3 is reused, and the 1280x800 request is announced as 1920x1200.
    ExpectAnnouncement(*tenth, 3, 1920, 1200, 60);
}

TEST_F(AdapterTest, AFailedArrivalFreesTheSlotAndTheOthersCountAgain) {
    StartDriver();
    auto first = Connect(ClientModeRequest{1920, 1080, 60});
    ExpectAnnouncement(*first, 0, 1920, 1080, 60);
    auto second = Connect(ClientModeRequest{1920, 1080, 60});
    ExpectAnnouncement(*second, 1, 1920, 1080, 60);

    // The first device hears the third display come ...
    auto nextCount = [&] {
        const auto message = first->NextOfType(StreamMessageType::Advisory);
        return message ? ParseAdvisory(message->payload)->activeDisplays : 0;
    };
    // The arrival is held so that the test can see the third display counted before its monitor
    // arrives, and it is made to fail when released.
    sim_.HoldCall(SimCall::IddCxMonitorArrival);
    sim_.FailCall(SimCall::IddCxMonitorArrival, STATUS_UNSUCCESSFUL);
    auto third = Connect(ClientModeRequest{1920, 1080, 60});
    ASSERT_TRUE(sim_.WaitForHeldCall(SimCall::IddCxMonitorArrival, kWait));
    // nextCount gives 0 when no advisory comes, so the assertion ends the loop instead of letting
    // it wait forever.
    uint8_t count = 0;
    while (count != 3) ASSERT_NE(count = nextCount(), 0);

    // ... and go when its monitor could not arrive.
    sim_.ReleaseCall(SimCall::IddCxMonitorArrival);
    EXPECT_TRUE(third->WaitForEnd());
    EXPECT_TRUE(WaitForLog(
        "arrival: IddCxMonitorArrival FAILED 0xc0000001 -> slot freed, connection dropped"));
    EXPECT_FALSE(log_.Contains("display slot 2 plugged in"));
    // After the failed arrival, the count falls back to two.
    EXPECT_EQ(nextCount(), 2);

    // The monitor that never arrived is gone with its context, and the slot serves the next device.
    sim_.WaitIdle();
    // Only the two monitors that arrived remain in the simulation.
    EXPECT_EQ(sim_.Monitors().size(), 2u);
    auto fourth = Connect(ClientModeRequest{1920, 1080, 60});
    // Slot 2, freed by the failure, goes to the next device.
    ExpectAnnouncement(*fourth, 2, 1920, 1080, 60);
}

TEST_F(AdapterTest, AFailedMonitorCreationFreesTheSlot) {
    StartDriver();
    // The monitor create fails, the device's connection ends and slot 0 is freed, so the next
    // device gets it.
    sim_.FailCall(SimCall::IddCxMonitorCreate, STATUS_INSUFFICIENT_RESOURCES);
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    EXPECT_TRUE(device->WaitForEnd());
    EXPECT_TRUE(WaitForLog("arrival: monitor create FAILED -> slot freed, connection dropped"));
    auto next = Connect(ClientModeRequest{1920, 1080, 60});
    ExpectAnnouncement(*next, 0, 1920, 1080, 60);
}

TEST_F(AdapterTest, ADepartureDuringPlugInUnplugsTheMonitorOnceItIsUp) {
    StartDriver();
    // The create is held so that the device leaves before its monitor exists; once released, the
    // monitor is created and then departs, the same object.
    sim_.HoldCall(SimCall::IddCxMonitorCreate);
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    ASSERT_TRUE(sim_.WaitForHeldCall(SimCall::IddCxMonitorCreate, kWait));
    device->Disconnect();
    sim_.ReleaseCall(SimCall::IddCxMonitorCreate);

    EXPECT_TRUE(WaitForLog("client disconnected -> display slot 0 unplugged"));
    size_t at = 0;
    const auto created = WaitForEvent(SimEventKind::MonitorCreate, at);
    const auto departed = WaitForEvent(SimEventKind::MonitorDeparture, at);
    ASSERT_TRUE(created && departed);
    EXPECT_EQ(departed->object, created->object);
}

// A device whose mode lands while its monitor is being made: the monitor follows it.
TEST_F(AdapterTest, AClientModeDuringPlugInIsApplied) {
    StartDriver();
    // With the create held, a portrait mode arrives; it is kept, then applied by a re-cycle once
    // the monitor is up, so the second create prefers 1200x1920.
    sim_.HoldCall(SimCall::IddCxMonitorCreate);
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    ASSERT_TRUE(sim_.WaitForHeldCall(SimCall::IddCxMonitorCreate, kWait));
    SendMode(*device, {1200, 1920, 60});
    EXPECT_TRUE(WaitForLog(
        "ClientMode 0x13 1200x1920 (portrait) -> kept until the monitor is up (slot 0)"));
    sim_.ReleaseCall(SimCall::IddCxMonitorCreate);

    EXPECT_TRUE(WaitForLog("ClientMode 0x13 -> re-cycle slot 0 to portrait 1200x1920"));
    size_t at = 0;
    WaitForEvent(SimEventKind::MonitorCreate, at);
    const auto portrait = WaitForEvent(SimEventKind::MonitorCreate, at);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(iddsim::SummariseEdid(portrait->edid)->preferred, (SimMode{1200, 1920, 60}));
}

// A monitor whose frames each take longer to make than a refresh, as 1920x1080 ones can: the
// capture finds a new frame every time it comes back for one. Its device leaving still unplugs
// it at once. The capture gets a stop wait no loaded machine runs out of while it finishes the
// frame in hand, so the wait only runs out when the capture never looks for the stop between
// frames (and then the screen stays busy until the test ends).
TEST_F(AdapterTest, AMonitorBusierThanItsCaptureIsUnpluggedWhenItsDeviceLeaves) {
    // Sets a 20000 ms capture stop wait; the guard below passes 0 when destroyed, giving back the
    // product's own wait even if an assertion returns early.
    OverrideCaptureStopWaitForTesting(20000);
    struct ProductStopWaitAtEnd {
        ~ProductStopWaitAtEnd() { OverrideCaptureStopWaitForTesting(0); }
    } productStopWaitAtEnd;
    // Shared with the draw callback that the frame source keeps, so the flag lives as long as
    // either holds it.
    const auto busy = std::make_shared<std::atomic<bool>>(true);
    iddsim::SimFrameSource frames;
    frames.framesPerSecond = 60;
    frames.draw = [busy](uint64_t, uint32_t, uint32_t, uint32_t, std::span<uint8_t> bgra) {
        // 50 ms per frame is longer than a 60 Hz refresh, so the capture finds a new frame each
        // time it comes back for one.
        if (*busy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fill(bgra.begin(), bgra.end(), uint8_t{0x80});
    };
    sim_.SetFrameSource(std::move(frames));
    // A capture that missed its stop ends once the screen calms down, so the test ends either way.
    struct CalmAtEnd {
        // Declared after the stop-wait guard, so it is destroyed first: the screen calms before
        // the stop wait is reset.
        std::shared_ptr<std::atomic<bool>> busy;
        ~CalmAtEnd() { *busy = false; }
    } calmAtEnd{busy};
    StartDriver();
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    ExpectAnnouncement(*device, 0, 1920, 1080, 60);
    // A video frame shows the capture is running before the device leaves.
    ASSERT_TRUE(device->NextOfType(StreamMessageType::VideoFrame));

    device->Disconnect();
    // 25 seconds covers the 20-second stop wait with room to spare.
    EXPECT_TRUE(
        WaitForLog("client disconnected -> display slot 0 unplugged", 1, std::chrono::seconds(25)));
    EXPECT_FALSE(log_.Contains("capture: the run did not end"))
        << "the capture ended, not left behind";
    size_t at = 0;
    EXPECT_TRUE(WaitForEvent(SimEventKind::MonitorDeparture, at));
}

TEST_F(AdapterTest, AConnectionThatEndsWhileAwaitingItsModeMakesNoMonitor) {
    StartDriver();
    // Without a mode the connection waits in the mode window; leaving during it frees slot 0
    // without any MonitorCreate.
    auto device = Connect(std::nullopt);
    EXPECT_TRUE(WaitForLog("client connected -> display slot 0"));
    device->Disconnect();
    EXPECT_TRUE(WaitForLog("client disconnected -> display slot 0 unplugged"));
    sim_.WaitIdle();
    EXPECT_EQ(sim_.Events().Count(SimEventKind::MonitorCreate), 0u);
}

TEST_F(AdapterTest, ASecondD0EntryStartsNothingAndRemovalJoinsEveryThread) {
    // Threads are counted before the driver starts, as the base for both later checks.
    const size_t baseline = CountProgramThreads();
    ASSERT_GT(baseline, 0u);
    StartDriver();
    auto device = Connect(ClientModeRequest{2560, 1600, 60});
    ExpectAnnouncement(*device, 0, 2560, 1600, 60);
    ASSERT_TRUE(device->NextOfType(StreamMessageType::Advisory))
        << "sent by the transmit thread, so it runs";
    // The capture starts its pointer thread before its first frame; on a loaded machine that can
    // come after the announcement.
    ASSERT_TRUE(device->NextOfType(StreamMessageType::VideoFrame));
    const size_t running = CountProgramThreads();
    EXPECT_GE(running, baseline + 4)
        << "the worker, the accept thread, a receive and a transmit thread";

    // Back from sleep.
    ASSERT_EQ(sim_.EnterD0(WdfPowerDeviceD3), STATUS_SUCCESS);
    sim_.WaitIdle();
    EXPECT_EQ(sim_.Events().Count(SimEventKind::AdapterInitAsync), 1u);
    EXPECT_EQ(sim_.Events().Count(SimEventKind::AdapterInitFinished), 1u);
    EXPECT_EQ(CountProgramThreads(), running);
    auto second = Connect(ClientModeRequest{1920, 1080, 60});
    // The first device still holds slot 0, so the second gets slot 1.
    ExpectAnnouncement(*second, 1, 1920, 1080, 60);

    sim_.RemoveDevice();
    EXPECT_TRUE(device->WaitForEnd());
    EXPECT_TRUE(second->WaitForEnd());
    // The test clients are destroyed before threads are counted again.
    device.reset();
    second.reset();
    // On a loaded machine a capture can outlast the second that removal waits for it; it is then
    // left to end on its own, a moment later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 20 ms, for at most 5 seconds, until the thread count is back at the base.
    while (CountProgramThreads() != baseline && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(CountProgramThreads(), baseline)
        << "the worker, the listener and every connection's threads";
    // After removal, nothing accepts on the port.
    EXPECT_FALSE(TestDeviceClient(port_).Connected()) << "nobody listens any more";

    // Windows takes the swap chains back first; then children go before their parents.
    std::vector<std::string> order;
    for (const SimEvent& e : sim_.Events().OfKind(SimEventKind::ObjectCleanup))
        order.push_back(e.detail);
    // The cleanup order the simulation saw: both swap chains, both monitors, then the adapter and
    // the device.
    EXPECT_EQ(order, (std::vector<std::string>{"swap chain", "swap chain", "monitor", "monitor",
                                               "adapter", "device"}));
}

TEST_F(AdapterTest, AFailedAdapterInitLeavesTheDriverIdle) {
    // The adapter init result is made to fail, so the driver never starts its listener and no
    // device can connect.
    sim_.FailCall(SimCall::AdapterInitResult, STATUS_UNSUCCESSFUL);
    StartDriver();
    sim_.WaitIdle();
    EXPECT_FALSE(TestDeviceClient(port_).Connected());
    EXPECT_FALSE(log_.Contains("listening on loopback"));
}

} // namespace
} // namespace quillspring
