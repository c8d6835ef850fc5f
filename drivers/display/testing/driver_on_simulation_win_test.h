// A fixture that loads the display driver on the simulated framework, moves its listener to a
// free loopback port, and connects test devices to it.
#pragma once

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "drivers/display/driver/driver_log.h"
#include "drivers/display/testing/test_device_client.h"
#include "platform/iddcx/sim_framework.h"
#include "tools/nvenc_standin/nvenc_standin_client_win.h"

namespace quillspring {

class DriverOnSimulation : public testing::Test {
protected:
    static constexpr std::chrono::milliseconds kWait{10000};

    DriverOnSimulation();
    ~DriverOnSimulation() override;

    // Loads the driver and starts its device; fails the test when the adapter does not come up.
    void StartDriver();
    // A device that connected and, when mode is given, announced it.
    std::unique_ptr<TestDeviceClient> Connect(std::optional<ClientModeRequest> mode);
    void SendMode(TestDeviceClient& device, const ClientModeRequest& mode);
    // Waits until the driver has logged the text (count times).
    [[nodiscard]] bool WaitForLog(const std::string& text, size_t count = 1,
                                  std::chrono::milliseconds timeout = kWait);
    // The next monitor creation from the event log position `from` on.
    std::optional<iddsim::SimEvent> WaitForEvent(iddsim::SimEventKind kind, size_t& from);

    uint16_t port_ = 0;
    StandinNvenc nvenc_;
    ScopedDriverLogCapture log_;
    iddsim::Simulation sim_;
};

// The threads this program started (its main thread included) that run now.
size_t CountProgramThreads();

} // namespace quillspring
