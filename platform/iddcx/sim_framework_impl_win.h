// The simulation's state, shared by its WDF half (sim_framework_win.cpp) and its IddCx half
// (sim_display_win.cpp). Internal to the simulated framework.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/iddcx/sim_framework.h"
#include "platform/iddcx/sim_object_table.h"
#include "platform/iddcx/sim_work_queue.h"

namespace quillspring::iddsim {

inline ObjectId ToId(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
template <class Handle>
Handle ToHandle(ObjectId id) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(id));
}

// The record behind a PWDFDEVICE_INIT while a device is being added.
struct DeviceInitRecord {
    bool consumed = false;
    bool clientConfigured = false;
    IDD_CX_CLIENT_CONFIG clientConfig{};
    PFN_WDF_DEVICE_D0_ENTRY d0Entry = nullptr;
};

struct MonitorState {
    ObjectId id = 0;
    ObjectId adapter = 0;
    uint32_t connector = 0;
    Guid containerId;
    UINT descriptionType = 0;
    std::vector<uint8_t> description;
    // Guarded by Impl::mutex.
    bool arrived = false;
    bool departed = false;
    uint32_t targetId = 0;
    std::optional<SimMode> committed;
    ObjectId swapChain = 0;
    // Held while a callback about this monitor runs; a departure takes it, so no callback is in
    // flight once IddCxMonitorDeparture returns, and none starts afterwards.
    std::mutex callbackMutex;
};

struct SwapChainState {
    ObjectId monitor = 0;
    HANDLE newFrameEvent = nullptr;
    bool deletedByDriver = false;
};

struct Injection {
    std::deque<NTSTATUS> failures;
    bool hold = false;
    bool waiting = false;
};

struct Simulation::Impl {
    Impl();

    // Fails the call when a failure is queued for it; waits while it is held.
    std::optional<NTSTATUS> Intercept(SimCall call);
    void Record(SimEvent event) { events.Append(std::move(event)); }
    // Runs fn on the display thread and waits for it (inline when already on it).
    void RunOnDisplayThread(const std::function<void()>& fn);

    // The IddCx half, in sim_display_win.cpp.
    NTSTATUS AdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out);
    NTSTATUS MonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                           IDARG_OUT_MONITORCREATE* out);
    NTSTATUS MonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out);
    NTSTATUS MonitorDeparture(IDDCX_MONITOR monitor);
    void ConnectMonitor(const std::shared_ptr<MonitorState>& monitor, uint32_t preferredIndex,
                        std::vector<IDDCX_MONITOR_MODE> monitorModes);
    void CommitMode(MonitorState& monitor, const SimMode& mode);
    void AssignSwapChain(const std::shared_ptr<MonitorState>& monitor);
    // After the driver deleted a monitor's swap chain: a new one, a little later.
    void ReassignSwapChainLater(ObjectId monitorId);
    std::shared_ptr<MonitorState> FindMonitor(ObjectId id);
    // The attributes' context and cleanup, with the framework's own cleanup after the driver's.
    ObjectSpec SpecFor(ObjectKind kind, ObjectId parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                       std::function<void(ObjectId)> frameworkCleanup);

    ObjectTable objects;
    SimEventLog events;

    mutable std::mutex mutex;  // guards what follows
    std::condition_variable held;
    std::array<Injection, static_cast<size_t>(SimCall::Count)> injections;
    ObjectId driver = 0;
    PFN_WDF_DRIVER_DEVICE_ADD deviceAdd = nullptr;
    ObjectId device = 0;
    bool iddInitialized = false;
    bool removing = false;
    IDD_CX_CLIENT_CONFIG clientConfig{};
    PFN_WDF_DEVICE_D0_ENTRY d0Entry = nullptr;
    std::map<ObjectId, std::shared_ptr<MonitorState>> monitors;
    std::map<ObjectId, SwapChainState> swapChains;
    uint32_t nextTargetId = 1;
    std::optional<LUID> renderAdapterLuid;

    // Last: their threads stop before the state they use goes.
    SimWorkQueue display;
    SimWorkQueue pnp;
};

// The render adapter's LUID as DXGI reports it, or a stand-in when DXGI has no adapter.
LUID QueryRenderAdapterLuid();
std::string Narrow(PCWSTR text);

}  // namespace quillspring::iddsim
