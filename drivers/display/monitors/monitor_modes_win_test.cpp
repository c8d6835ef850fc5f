// The framework's mode callbacks, called as the display framework calls them.
#include <gtest/gtest.h>

#include "drivers/display/driver/context_wrappers_win.h"
#include "drivers/display/monitors/edid.h"
#include "drivers/display/monitors/indirect_monitor_context_win.h"
#include "drivers/display/monitors/monitor_modes.h"
#include "drivers/display/testing/driver_on_simulation_win_test.h"

namespace quillspring {
namespace {

// Wraps the EDID bytes as an EDID-type monitor description. The description points into `edid`'s
// own storage, so `edid` must stay alive and unchanged for as long as the description is passed to
// a callback.
IDDCX_MONITOR_DESCRIPTION EdidDescription(Edid& edid) {
    return {sizeof(IDDCX_MONITOR_DESCRIPTION), IDDCX_MONITOR_DESCRIPTION_TYPE_EDID,
            static_cast<UINT>(edid.size()), edid.data()};
}

// Reduces a signal to width, height and whole hertz by integer division. For example, {120, 1}
// gives 120; a fractional rate such as 60000/1001 would truncate to 59.
DisplayMode ModeOf(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
    return {s.activeSize.cx, s.activeSize.cy, s.vSyncFreq.Numerator / s.vSyncFreq.Denominator};
}

// Walks the two-call buffer protocol in three steps. A count of 0 with no buffer only asks for the
// count, 29. A buffer of 10 is refused with STATUS_BUFFER_TOO_SMALL, yet the call still reports
// 29. A buffer of 29 is filled.
TEST(ParseMonitorDescription, AnswersTheCountThenFillsTheModes) {
    ScopedDriverLogCapture log;
    Edid edid;
    BuildEdid(edid, 7, 2400, 1080, 120);
    std::vector<IDDCX_MONITOR_MODE> modes(29);

    IDARG_IN_PARSEMONITORDESCRIPTION in{EdidDescription(edid), 0, nullptr};
    IDARG_OUT_PARSEMONITORDESCRIPTION out{};
    EXPECT_EQ(ParseMonitorDescription(&in, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.MonitorModeBufferOutputCount, 29u);

    in.MonitorModeBufferInputCount = 10;
    in.pMonitorModes = modes.data();
    EXPECT_EQ(ParseMonitorDescription(&in, &out), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out.MonitorModeBufferOutputCount, 29u);

    in.MonitorModeBufferInputCount = 29;
    ASSERT_EQ(ParseMonitorDescription(&in, &out), STATUS_SUCCESS);
    // The preferred index is checked next to the log line below, which names the mode picked for a
    // 2400x1080@120 EDID.
    EXPECT_EQ(out.PreferredMonitorModeIdx, 6u);
    for (size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(modes[i].Size, 56u);
        EXPECT_EQ(modes[i].Origin, IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR);
        // Entries must come back in the order of `kMonitorModes`, index for index, with the same
        // extras on every one.
        EXPECT_EQ(ModeOf(modes[i].MonitorVideoSignalInfo), kMonitorModes[i]);
        EXPECT_EQ(modes[i].MonitorVideoSignalInfo.AdditionalSignalInfo.vSyncFreqDivider, 0u);
        EXPECT_EQ(modes[i].MonitorVideoSignalInfo.AdditionalSignalInfo.videoStandard, 255u);
    }
    EXPECT_TRUE(
        log.Contains("[quillspring] ParseMonitorDescription: edid mode 2400x1080@120 -> preferred "
                     "1920x886@120\n"));
}

// The parser must reject both a changed EDID and an empty description (size 0, null data) with
// STATUS_INVALID_PARAMETER.
TEST(ParseMonitorDescription, RefusesADescriptionThatIsNotOurEdid) {
    Edid edid;
    BuildEdid(edid, 7, 1920, 1080, 60);
    edid[8] = 0x10; // another maker; the checksum no longer holds either
    std::vector<IDDCX_MONITOR_MODE> modes(29);
    IDARG_IN_PARSEMONITORDESCRIPTION in{EdidDescription(edid), 29, modes.data()};
    IDARG_OUT_PARSEMONITORDESCRIPTION out{};
    // The buffer is large enough here, so the failure can only come from the description itself.
    EXPECT_EQ(ParseMonitorDescription(&in, &out), STATUS_INVALID_PARAMETER);

    in.MonitorDescription.DataSize = 0;
    in.MonitorDescription.pData = nullptr;
    EXPECT_EQ(ParseMonitorDescription(&in, &out), STATUS_INVALID_PARAMETER);
}

// The monitor handle is null in both calls, so the target mode list must not depend on any
// monitor. As with monitor modes, a zero count asks for the size (35) and a full buffer is filled.
TEST(EvtMonitorQueryTargetModes, CopiesTheThirtyFiveModesIntoAFullBuffer) {
    std::vector<IDDCX_TARGET_MODE> targets(35);
    IDARG_IN_QUERYTARGETMODES in{};
    IDARG_OUT_QUERYTARGETMODES out{};
    EXPECT_EQ(EvtMonitorQueryTargetModes(nullptr, &in, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.TargetModeBufferOutputCount, 35u);

    in.TargetModeBufferInputCount = 35;
    in.pTargetModes = targets.data();
    ASSERT_EQ(EvtMonitorQueryTargetModes(nullptr, &in, &out), STATUS_SUCCESS);
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(targets[i].Size, 64u);
        EXPECT_EQ(targets[i].RequiredBandwidth, 0u);
        const auto& signal = targets[i].TargetVideoSignalInfo.targetVideoSignalInfo;
        EXPECT_EQ(ModeOf(signal), kTargetModes[i]);
        // Unlike the monitor modes above, which carry a divider of 0, target modes carry a divider
        // of 1.
        EXPECT_EQ(signal.AdditionalSignalInfo.vSyncFreqDivider, 1u);
    }
}

// The callbacks that need a monitor get a live one from the simulated framework.
class MonitorCallbacks : public DriverOnSimulation {
protected:
    // Starts the driver and connects a device that asks for 1080x2400@60. It then waits for the
    // Hello and for the simulation to go idle, so that exactly one monitor exists before its
    // handle and context are taken. A failed ASSERT here ends the test before its body runs.
    void SetUp() override {
        StartDriver();
        device_ = Connect(ClientModeRequest{1080, 2400, 60});
        ASSERT_TRUE(device_->NextOfType(StreamMessageType::Hello));
        sim_.WaitIdle();
        const auto monitors = sim_.Monitors();
        ASSERT_EQ(monitors.size(), 1u);
        monitor_ = monitors[0].handle;
        context_ = MonitorContextOf(monitor_);
        ASSERT_TRUE(context_);
    }

    std::unique_ptr<TestDeviceClient> device_;
    IDDCX_MONITOR monitor_ = nullptr;
    std::shared_ptr<IndirectMonitorContext> context_;
};

TEST_F(MonitorCallbacks, CommitModesRecordsOnlyActivePaths) {
    // 886 is the width the framework committed for the 1080x2400 device, which the default-modes
    // test below calls 886x1920.
    EXPECT_EQ(context_->Committed().width, 886u) << "the preferred mode the framework committed";
    EXPECT_EQ(context_->Committed().refreshNumerator, 60u);

    // This path is flagged CHANGED but not ACTIVE, so committing it must leave the recorded mode
    // alone.
    IDDCX_PATH path{sizeof(IDDCX_PATH), monitor_, IDDCX_PATH_FLAGS_CHANGED, {}};
    path.TargetVideoSignalInfo.activeSize = {2560, 1600};
    path.TargetVideoSignalInfo.vSyncFreq = {120, 1};
    const IDARG_IN_COMMITMODES commit{1, &path};
    ASSERT_EQ(CommitModes(nullptr, &commit), STATUS_SUCCESS);
    EXPECT_EQ(context_->Committed().width, 886u) << "an inactive path changes nothing";

    // The flags are now ACTIVE only, so this commit is recorded: 1200x1920@120, logged as portrait
    // because its height exceeds its width.
    path.Flags = static_cast<IDDCX_PATH_FLAGS>(IDDCX_PATH_FLAGS_ACTIVE);
    path.TargetVideoSignalInfo.activeSize = {1200, 1920};
    ASSERT_EQ(CommitModes(nullptr, &commit), STATUS_SUCCESS);
    EXPECT_EQ(context_->Committed().width, 1200u);
    EXPECT_EQ(context_->Committed().height, 1920u);
    EXPECT_EQ(context_->Committed().refreshNumerator, 120u);
    EXPECT_TRUE(log_.Contains("[quillspring] CommitModes captured 1200x1920 (portrait)\n"));

    // A path without a size keeps the size but takes the refresh.
    path.TargetVideoSignalInfo.activeSize = {0, 0};
    path.TargetVideoSignalInfo.vSyncFreq = {90, 1};
    ASSERT_EQ(CommitModes(nullptr, &commit), STATUS_SUCCESS);
    EXPECT_EQ(context_->Committed().width, 1200u);
    EXPECT_EQ(context_->Committed().refreshNumerator, 90u);

    // The device hears the committed size in the next Hello.
    ASSERT_TRUE(device_->Send(
        std::vector<uint8_t>{static_cast<uint8_t>(StreamMessageType::Resync), 0, 0, 0, 0}));
    const auto hello = device_->NextOfType(StreamMessageType::Hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(ParseHello(hello->payload)->width, 886u) << "a bound stream keeps its own size";
}

// With a null buffer, the callback reports 29 modes. For the 1080x2400 device the preferred index
// is 10. After the device sends 1200x1920@120, which is portrait like before and so keeps the same
// monitor, the preferred index becomes 23.
TEST_F(MonitorCallbacks, DefaultDescriptionModesFollowTheDevicesLatestMode) {
    std::vector<IDDCX_MONITOR_MODE> modes(29);
    IDARG_IN_GETDEFAULTDESCRIPTIONMODES in{0, nullptr};
    IDARG_OUT_GETDEFAULTDESCRIPTIONMODES out{};
    EXPECT_EQ(EvtMonitorGetDefaultDescriptionModes(monitor_, &in, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.DefaultMonitorModeBufferOutputCount, 29u);

    in = {29, modes.data()};
    ASSERT_EQ(EvtMonitorGetDefaultDescriptionModes(monitor_, &in, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.PreferredMonitorModeIdx, 10u) << "886x1920 for 1080x2400";
    // Default modes are marked as driver-made, unlike the parsed ones, which are marked as coming
    // from the monitor descriptor.
    EXPECT_EQ(modes[0].Origin, IDDCX_MONITOR_MODE_ORIGIN_DRIVER);

    SendMode(*device_, {1200, 1920, 120}); // same orientation: no new monitor
    // The new mode reaches the context asynchronously, so this polls every 5 ms until it shows up
    // or `kWait` runs out. On a timeout, the check after the loop reports the failure.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (context_->DesiredMode() != DisplayMode{1200, 1920, 120} &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(EvtMonitorGetDefaultDescriptionModes(monitor_, &in, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.PreferredMonitorModeIdx, 23u);
}

} // namespace
} // namespace quillspring
