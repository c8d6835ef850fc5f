// The mode guard on the display driver's own monitors: the driver runs on the simulated framework
// in this process, a test device asks for one size, then another, then portrait, and the real
// ModeGuard (fed as the host's session feeds it) changes the monitor through the simulation. The
// device sees a Hello at each size the monitor takes.
#include <windows.h>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

#include "common/stream_messages.h"
#include "drivers/display/testing/driver_on_simulation_win_test.h"
#include "host/base/log.h"
#include "host/display/mode_guard.h"
#include "tests/testing/simulation_display_system_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;

class DisplayFollowsDevice : public DriverOnSimulation {
protected:
    std::optional<HelloMessage> NextHello(TestDeviceClient& device) {
        const auto hello = device.NextOfType(StreamMessageType::Hello, 15s);
        if (!hello) return std::nullopt;
        return ParseHello(hello->payload);
    }

    std::optional<iddsim::SimMode> Committed() {
        for (const iddsim::SimMonitorInfo& monitor : sim_.Monitors()) {
            if (monitor.arrived) return monitor.committed;
        }
        return std::nullopt;
    }

    DisplayTopologyState topology_;
};

TEST_F(DisplayFollowsDevice, AsksForOneSizeThenAnotherThenPortrait) {
    StartDriver();
    auto device = Connect(ClientModeRequest{1920, 1080, 60});
    std::optional<HelloMessage> hello = NextHello(*device);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->width, 1920u);
    EXPECT_EQ(hello->height, 1080u);
    const auto id = device->NextOfType(StreamMessageType::DisplayId, 10s);
    ASSERT_TRUE(id);
    const std::optional<Guid> own = ParseDisplayId(id->payload);
    ASSERT_TRUE(own);

    ModeGuardEnvironment env;
    env.system = SimulationDisplaySystem(sim_);
    env.topology = &topology_;
    env.switches.mode_diag = false;
    ModeGuard guard(std::move(env));
    guard.Start();
    ScopedLogCapture log;
    // What the session does with the driver's DisplayId and the device's ClientMode.
    guard.SetSessionDisplayId(*own);
    guard.RequestClientMode({1920, 1080, 60});

    // Another size of the same orientation: the driver keeps its monitor, the guard commits it.
    SendMode(*device, {2560, 1440, 60});
    guard.RequestClientMode({2560, 1440, 60});
    hello = NextHello(*device);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->width, 2560u);
    EXPECT_EQ(hello->height, 1440u);
    EXPECT_TRUE(log.Contains("[mode] resolution commit OK 2560x1440@60 orient=0")) << log.Text();

    // Portrait: the driver re-plugs its monitor in portrait at the mode of its list that fits the
    // device; the guard waits for that, finds it already the best fit and leaves it.
    SendMode(*device, {1080, 2400, 60});
    guard.RequestClientMode({1080, 2400, 60});
    hello = NextHello(*device);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->width, 886u);
    EXPECT_EQ(hello->height, 1920u);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!log.Contains("[mode] \\\\.\\DISPLAY2 already at 60 Hz; no change") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(log.Contains("[mode] orientation guard: hold 1080x2400, display is 2560x1440"))
        << log.Text();
    EXPECT_TRUE(log.Contains("[mode] best-fit 886x1920 orient=0 already current; refresh-only"));
    EXPECT_EQ(Committed(), (iddsim::SimMode{886, 1920, 60}));

    guard.Stop();
    device->Disconnect();
}

} // namespace
} // namespace quillspring
