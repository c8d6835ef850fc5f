// A simulated WDF + IddCx framework that plays Windows' part for the display driver.
//
// The loader calls the driver's FxDriverEntryUm with this framework's function table; the
// simulation then drives the device's life as Windows does: device add, D0 entry and the adapter's
// init completion on its PnP thread; for each monitor the driver announces, the display side of
// Windows on its display thread: it parses the monitor description while IddCxMonitorArrival waits
// (a description the driver cannot parse fails the arrival), asks for target modes, commits the
// preferred mode and assigns a swap chain; after a departure it deletes the monitor. A swap chain
// the driver deletes is replaced a little later, never from inside the delete. Device removal
// deletes the device's objects children first. Swap chains carry frames from a frame source, and
// a monitor whose driver sets up a hardware cursor reports a moving pointer.
//
// Tests inject failures into any framework call, hold a call inside the framework until they
// release it, read the ordered event log and the list of violations (a deleted handle used, a
// wrong context type, calls out of order, a surface or device the driver never let go of). One
// simulation per process at a time: the function table the driver receives reaches the
// simulation that loaded it.
#pragma once

#include <iddcx.h>
#include <wdf.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/guid.h"
#include "platform/iddcx/framework_binding.h"
#include "platform/iddcx/sim_event_log.h"

namespace quillspring::iddsim {

// Framework calls a test can make fail or hold, and the init result the framework reports.
enum class SimCall : uint8_t {
    WdfDriverCreate,
    WdfDeviceCreate,
    IddCxDeviceInitConfig,
    IddCxDeviceInitialize,
    IddCxAdapterInitAsync,
    AdapterInitResult,
    IddCxMonitorCreate,
    IddCxMonitorArrival,
    IddCxMonitorDeparture,
    Count,
};

// What the display shows on every monitor. Once the driver has given a swap chain its device,
// a new frame is due framesPerSecond times a second; the frame the driver acquires is drawn then
// (on the driver's thread, so the device's immediate context is never shared) by draw, as
// B8G8R8A8 rows of pitch bytes of the monitor's committed mode. Without draw no frame comes.
struct SimFrameSource {
    std::function<void(uint64_t frameIndex, uint32_t width, uint32_t height, uint32_t pitch,
                       std::span<uint8_t> bgra)>
        draw;
    // Optional: turns rows that still hold frame drawnFrame (drawn by draw or update at the same
    // size) into frame frameIndex, doing less than draw would; draw is used when it is not set.
    std::function<void(uint64_t drawnFrame, uint64_t frameIndex, uint32_t width, uint32_t height,
                       uint32_t pitch, std::span<uint8_t> bgra)>
        update;
    uint32_t framesPerSecond = 30;
};

struct SimMonitorInfo {
    IDDCX_MONITOR handle = nullptr;
    uint32_t connector = 0;
    Guid containerId;
    std::vector<uint8_t> edid;
    bool arrived = false;
    std::optional<SimMode> committed;
    // Every mode the monitor's description listed, in its order (empty until it connected).
    std::vector<SimMode> modes;
    IDDCX_SWAPCHAIN swapChain = nullptr;
};

class Simulation {
public:
    Simulation();
    // Removes the device when it is still there.
    ~Simulation();
    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // The loader: calls the driver's entry on this thread.
    NTSTATUS LoadDriver(PFN_FX_DRIVER_ENTRY_UM entry);
    // PnP steps, run on the PnP thread; each returns the driver callback's result once it returned.
    NTSTATUS AddDevice();
    NTSTATUS EnterD0(WDF_POWER_DEVICE_STATE previousState);
    // AddDevice, then D0 entry from D3Final, as at boot.
    NTSTATUS StartDevice();
    // Deletes the device and everything below it; returns when every cleanup has run. A surface
    // or a Direct3D device that the driver still held when it should have let go (its swap chain
    // gone, its monitor departed) is waited for up to the reference grace, then reported as a
    // broken rule.
    void RemoveDevice();
    // 15 s unless told: longer than a capture run stuck in a send may take to end.
    void SetReferenceGrace(std::chrono::milliseconds grace);

    // Windows applies another mode to a live monitor: commit, then a fresh swap chain. False when
    // the monitor is not live.
    bool ApplyMode(IDDCX_MONITOR monitor, const SimMode& mode);

    // The next `times` such calls fail with `status` (for AdapterInitResult: the init completes
    // with it).
    void FailCall(SimCall call, NTSTATUS status, int times = 1);
    // The next such call waits inside the framework until ReleaseCall.
    void HoldCall(SimCall call);
    [[nodiscard]] bool WaitForHeldCall(SimCall call, std::chrono::milliseconds timeout);
    void ReleaseCall(SimCall call);

    // The render adapter handed out with swap chains; by default the first DXGI adapter's.
    void SetRenderAdapterLuid(LUID luid);
    // Frames start with the next swap chain whose device is set. The pointer needs no source: on
    // a monitor whose driver set up a hardware cursor, a 32 x 32 alpha arrow circles the screen.
    void SetFrameSource(SimFrameSource source);

    // Frames the display made due on all swap chains so far (each one the driver may acquire).
    uint64_t FramesMade() const;

    SimEventLog& Events();
    // Monitors created and not departed.
    std::vector<SimMonitorInfo> Monitors() const;
    std::vector<std::string> Violations() const;
    // Returns once neither OS thread has work due.
    void WaitIdle();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quillspring::iddsim
