// The display adapter of one device: its eight display slots, the slot worker that creates,
// announces, replaces and removes their monitors, and the listener whose connections fill them.
//
// Threads: the framework's PnP callbacks (InitAdapter, FinishInit), the listener's accept thread
// (OnClientConnected), each connection's receive and transmit threads (OnClientMode,
// OnClientDeparted) and the slot worker, which alone makes the IddCx calls that create, announce
// and remove monitors. The device lock guards the slot table and the slots' objects; it is held
// for bookkeeping and across IddCxMonitorArrival, never across IddCxMonitorCreate,
// IddCxMonitorDeparture or a connection's Close (a connection's threads call back in and take it).
// No framework callback takes it. Nothing writes to a socket under it: SetAdvisoryInfo only hands
// the count to the connection's transmit thread.
//
// Destruction (the device's cleanup) stops the listener, then the worker, then closes every
// connection; the framework removes the monitors itself.
#pragma once

#include <iddcx.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "drivers/display/driver/driver_clock.h"
#include "drivers/display/monitors/slot_table.h"
#include "drivers/display/stream/device_listener.h"

namespace quillspring {

class ClientConnection;
class IndirectMonitorContext;

inline constexpr uint8_t kAdvisoryThreshold = 3;
inline constexpr uint8_t kPoolCeiling = SlotTable::kSlotCount;

class IndirectDeviceContext {
public:
    IndirectDeviceContext(WDFDEVICE device, DriverClock clock);
    ~IndirectDeviceContext();
    IndirectDeviceContext(const IndirectDeviceContext&) = delete;
    IndirectDeviceContext& operator=(const IndirectDeviceContext&) = delete;

    // D0 entry: asks IddCx for the adapter. Windows enters D0 again after sleep; the adapter, its
    // worker and its listener are set up once per device.
    void InitAdapter();
    // The adapter is ready: container ids, the slot worker, the listener.
    void FinishInit(NTSTATUS initStatus);

    void OnClientConnected(SocketHandle socket);
    void OnClientMode(uint32_t slot, ConnectionId connection, const DisplayMode& mode);
    void OnClientDeparted(uint32_t slot, ConnectionId connection);

private:
    struct SlotObjects {
        std::shared_ptr<ClientConnection> connection;
        IDDCX_MONITOR monitor = nullptr;
        std::shared_ptr<IndirectMonitorContext> context;
    };
    struct CreatedMonitor {
        IDDCX_MONITOR monitor = nullptr;
        std::shared_ptr<IndirectMonitorContext> context;
    };

    void SlotWorkerLoop();
    void PlugInSlot(const SlotWorkItem& item);
    void UnplugSlot(const SlotWorkItem& item);
    void RecycleSlot(const SlotWorkItem& item);

    CreatedMonitor CreateSlotMonitor(uint32_t slot, const Edid& edid, const Guid& containerId);
    // Under the device lock: puts a created monitor into the slot and announces it. On failure
    // the monitor is out of the slot again and the failure logged.
    std::optional<MonitorReady> AnnounceMonitor(uint32_t slot, const CreatedMonitor& created,
                                                const DisplayMode& desired);
    // Under the device lock, which it releases: frees the slot, tells the others the new count,
    // closes the connection and deletes a monitor that never arrived.
    void DropSlot(std::unique_lock<std::mutex>& lock, uint32_t slot, IDDCX_MONITOR unannounced);
    static void LogRecycleQueued(uint32_t slot, const DisplayMode& mode);
    void BroadcastActiveDisplays();
    void WakeWorker();

    const WDFDEVICE device_;
    const DriverClock clock_;
    IDDCX_ADAPTER adapter_ = nullptr;
    DeviceListener listener_;

    std::mutex lock_; // the device lock
    std::condition_variable workChanged_;
    SlotTable table_;
    std::array<SlotObjects, SlotTable::kSlotCount> objects_;
    ConnectionId nextConnection_ = 1;
    bool workPending_ = false;
    bool stopping_ = false;

    std::thread worker_;
};

} // namespace quillspring
