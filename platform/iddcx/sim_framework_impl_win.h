// The simulation's state, shared by its WDF half (sim_framework_win.cpp) and its IddCx half
// (sim_display_win.cpp). Internal to the simulated framework.
#pragma once

#include <d3d11.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <wrl/client.h>

#include "platform/iddcx/sim_framework.h"
#include "platform/iddcx/sim_object_table.h"
#include "platform/iddcx/sim_work_queue.h"

namespace quillspring::iddsim {

inline ObjectId ToId(const void* handle) {
    return reinterpret_cast<uintptr_t>(handle);
}
template <class Handle> Handle ToHandle(ObjectId id) {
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
    std::vector<SimMode> modes; // the description's modes, kept when it connects
    ObjectId swapChain = 0;
    // Held while a callback about this monitor runs; a departure takes it, so no callback is in
    // flight once IddCxMonitorDeparture returns, and none starts afterwards.
    std::mutex callbackMutex;
    // The hardware cursor the driver set up for the current swap chain (guarded by Impl::mutex):
    // the framework's own duplicate of the driver's event, the shape's id and the pointer's place.
    HANDLE cursorEvent = nullptr;
    uint32_t cursorShapeId = 0;
    uint64_t cursorSteps = 0;
    int32_t cursorX = 0;
    int32_t cursorY = 0;
    // The Direct3D devices the driver set on this monitor's deleted swap chains (guarded by
    // Impl::mutex): the driver must have let go of each by the monitor's departure.
    std::vector<Microsoft::WRL::ComPtr<ID3D11Device>> pastDevices;
};

struct SwapChainState {
    ObjectId monitor = 0;
    HANDLE newFrameEvent = nullptr;
    bool deletedByDriver = false;
    // Frames: set by IddCxSwapChainSetDevice; a frame is due while presented > taken.
    Microsoft::WRL::ComPtr<ID3D11Device> device;
    // Every surface handed out on this swap chain, the current one last; each held once here, so
    // any further reference is the driver's.
    std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> surfaces;
    // The CPU-writable texture frames are drawn into, then copied to the surface on the device.
    // Kept for the swap chain's life: a fresh frame-sized buffer each frame costs far more in page
    // faults than the drawing itself.
    Microsoft::WRL::ComPtr<ID3D11Texture2D> drawing;
    std::optional<uint64_t> drawnFrame; // what the drawing texture holds
    uint64_t presented = 0;
    uint64_t taken = 0;
    bool acquired = false;
};

struct Injection {
    std::deque<NTSTATUS> failures;
    bool hold = false;
    bool waiting = false;
};

struct Simulation::Impl {
    Impl();
    ~Impl();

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
    // Lets go of the departed monitor's surfaces and devices, awaiting those the driver still
    // holds. Mutex not held.
    void CheckReferencesAtDeparture(MonitorState& monitor);
    void ConnectMonitor(const std::shared_ptr<MonitorState>& monitor, uint32_t preferredIndex,
                        std::vector<IDDCX_MONITOR_MODE> monitorModes);
    void CommitMode(MonitorState& monitor, const SimMode& mode);
    void AssignSwapChain(const std::shared_ptr<MonitorState>& monitor);
    // After the driver deleted a monitor's swap chain: a new one, a little later.
    void ReassignSwapChainLater(ObjectId monitorId);
    std::shared_ptr<MonitorState> FindMonitor(ObjectId id);

    // Frames and the hardware cursor, in sim_frames_win.cpp.
    HRESULT SwapChainSetDevice(IDDCX_SWAPCHAIN swapChain, const IDARG_IN_SWAPCHAINSETDEVICE* in);
    HRESULT ReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain,
                                    IDARG_OUT_RELEASEANDACQUIREBUFFER* out);
    HRESULT FinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain);
    NTSTATUS SetupHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_SETUP_HWCURSOR* in);
    NTSTATUS QueryHardwareCursor(IDDCX_MONITOR monitor, const IDARG_IN_QUERY_HWCURSOR* in,
                                 IDARG_OUT_QUERY_HWCURSOR* out);
    // Drops the cursor a monitor's driver set up (its swap chain is gone). Mutex held.
    void ForgetCursorLocked(MonitorState& monitor);
    // Reference checks on what the driver was handed or handed over. A swap chain that goes
    // lets go of its surfaces, and a departure of the devices set on the monitor's swap chains.
    // One the driver still holds then is awaited: a capture run cut off while stuck in an encoder
    // call lets go when the call returns. What is still held when the device is removed, after a
    // grace period, is a leak and a broken rule. Mutex not held.
    void ReleaseSurfaces(std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> surfaces);
    // Moves the swap chain's surfaces and drawing texture out, to be released unlocked.
    static std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> TakeTextures(SwapChainState& state);
    void ReleaseDevices(std::vector<Microsoft::WRL::ComPtr<ID3D11Device>> devices);
    void Await(Microsoft::WRL::ComPtr<IUnknown> object, std::string what);
    // Lets go of awaited objects the driver no longer holds; false while any is still held.
    bool PruneAwaited();
    void SettleAwaited();
    // Starts the display's refresh: new frames and pointer moves. Mutex held.
    void StartRefreshLocked();
    void RefreshLoop();
    // Ends the refresh thread (device removal, the simulation's end); the next swap chain with a
    // device starts it again. Mutex not held.
    void StopRefresh();
    // The driver's unassign callback for every monitor that has a swap chain, then the swap
    // chain's deletion when the driver left it. On the PnP thread, during removal.
    void UnassignAllSwapChains();
    // The attributes' context and cleanup, with the framework's own cleanup after the driver's.
    ObjectSpec SpecFor(ObjectKind kind, ObjectId parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                       std::function<void(ObjectId)> frameworkCleanup);

    ObjectTable objects;
    SimEventLog events;

    mutable std::mutex mutex; // guards what follows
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

    // Surfaces and devices the driver still held when it should have let go, each held once
    // here, in the order they were found (a surface before the device it was made on).
    struct Awaited {
        Microsoft::WRL::ComPtr<IUnknown> object;
        std::string what;
    };
    std::vector<Awaited> awaited;
    std::chrono::milliseconds referenceGrace{15000};

    SimFrameSource frameSource;
    bool refreshStop = false;
    // Frames the display made due on swap chains with a device, over the simulation's life.
    uint64_t framesMade = 0;
    std::condition_variable refreshWake;

    // Last: their threads stop before the state they use goes.
    SimWorkQueue display;
    SimWorkQueue pnp;
    std::thread refresh; // joined by ~Impl
};

// The render adapter's LUID as DXGI reports it, or a stand-in when DXGI has no adapter.
LUID QueryRenderAdapterLuid();
std::string Narrow(PCWSTR text);

} // namespace quillspring::iddsim
