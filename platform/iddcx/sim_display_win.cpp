// The simulated framework's IddCx half: the adapter, monitors and swap chains, and the display
// side of Windows that reads monitor descriptions, commits modes and assigns swap chains.
#include <cstdio>

#include "platform/iddcx/sim_framework_impl_win.h"

namespace quillspring::iddsim {
namespace {

// The adapter Windows reports monitors on; any value will do.
constexpr LUID kOsAdapterLuid{0x51530002, 0};
// How long Windows takes to offer a new swap chain after the driver deleted one.
constexpr std::chrono::milliseconds kReassignDelay{50};

// Builds a signal with no blanking, since the total size equals the active size, so the line rate
// is height × refresh and the pixel rate is width × height × refresh. For example, 1920×1080 at 60
// gives 64,800 lines per second and 124,416,000 pixels per second. The first factor is widened to
// 64 bits so the product cannot overflow 32 bits.
DISPLAYCONFIG_VIDEO_SIGNAL_INFO TargetSignal(const SimMode& mode) {
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO s{};
    s.pixelRate = uint64_t{mode.width} * mode.height * mode.refreshHz;
    s.hSyncFreq = {mode.height * mode.refreshHz, 1};
    s.vSyncFreq = {mode.refreshHz, 1};
    s.activeSize = {mode.width, mode.height};
    s.totalSize = {mode.width, mode.height};
    s.AdditionalSignalInfo.videoStandard = 255;
    s.AdditionalSignalInfo.vSyncFreqDivider = 1;
    s.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    return s;
}

// Refresh is the whole-number part of the vertical sync fraction; for example, 60000/1001 gives
// 59. A zero denominator yields 0 instead of dividing by zero.
SimMode ModeOf(const DISPLAYCONFIG_VIDEO_SIGNAL_INFO& s) {
    const uint32_t refresh =
        s.vSyncFreq.Denominator ? s.vSyncFreq.Numerator / s.vSyncFreq.Denominator : 0;
    return {s.activeSize.cx, s.activeSize.cy, refresh};
}

// The result points into monitor.description's own buffer, so it is valid only while that vector
// is unchanged. An empty description is passed as a null pointer with size 0.
IDDCX_MONITOR_DESCRIPTION DescriptionOf(MonitorState& monitor) {
    IDDCX_MONITOR_DESCRIPTION d{};
    d.Size = sizeof d;
    d.Type = static_cast<IDDCX_MONITOR_DESCRIPTION_TYPE>(monitor.descriptionType);
    d.DataSize = static_cast<UINT>(monitor.description.size());
    d.pData = monitor.description.empty() ? nullptr : monitor.description.data();
    return d;
}

} // namespace

// Returns null once the monitor's cleanup has erased it from the map. The shared_ptr keeps the
// state alive for the caller after the lock is released.
std::shared_ptr<MonitorState> Simulation::Impl::FindMonitor(ObjectId id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = monitors.find(id);
    return it == monitors.end() ? nullptr : it->second;
}

NTSTATUS Simulation::Impl::AdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in,
                                            IDARG_OUT_ADAPTER_INIT* out) {
    if (!in || !out ||
        !objects.Check(ToId(in->WdfDevice), ObjectKind::Device, "IddCxAdapterInitAsync")) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A missing IddCxDeviceInitialize is recorded as a violation, but the call still goes on.
        if (!iddInitialized)
            objects.AddViolation("IddCxAdapterInitAsync before IddCxDeviceInitialize");
    }
    const IDDCX_ADAPTER_CAPS* caps = in->pCaps;
    if (!caps || caps->Size != sizeof(IDDCX_ADAPTER_CAPS) ||
        caps->EndPointDiagnostics.Size != sizeof(IDDCX_ENDPOINT_DIAGNOSTIC_INFO) ||
        !caps->EndPointDiagnostics.pEndPointFriendlyName || caps->MaxMonitorsSupported == 0) {
        objects.AddViolation("IddCxAdapterInitAsync: incomplete adapter caps");
        return STATUS_INVALID_PARAMETER;
    }
    // An injected failure comes after the argument checks and before the adapter is created, so a
    // failed call leaves no object behind.
    if (std::optional<NTSTATUS> failure = Intercept(SimCall::IddCxAdapterInitAsync))
        return *failure;

    const ObjectId adapter = objects.Create(
        SpecFor(ObjectKind::Adapter, ToId(in->WdfDevice), in->ObjectAttributes, nullptr));
    out->AdapterObject = ToHandle<IDDCX_ADAPTER>(adapter);

    const IDDCX_ENDPOINT_DIAGNOSTIC_INFO& d = caps->EndPointDiagnostics;
    SimEvent e;
    e.kind = SimEventKind::AdapterInitAsync;
    e.object = adapter;
    e.count = caps->MaxMonitorsSupported;
    // Stays empty unless both version pointers are set; snprintf truncates anything longer than
    // the buffer.
    char versions[96] = "";
    if (d.pHardwareVersion && d.pFirmwareVersion) {
        std::snprintf(versions, sizeof versions, ", hardware %u.%u.%u, firmware %u.%u.%u",
                      d.pHardwareVersion->MajorVer, d.pHardwareVersion->MinorVer,
                      d.pHardwareVersion->Build, d.pFirmwareVersion->MajorVer,
                      d.pFirmwareVersion->MinorVer, d.pFirmwareVersion->Build);
    }
    e.detail = "\"" + Narrow(d.pEndPointFriendlyName) + "\" model \"" +
               Narrow(d.pEndPointModelName) + "\" by \"" + Narrow(d.pEndPointManufacturerName) +
               "\", transmission " + std::to_string(d.TransmissionType) + versions;
    Record(std::move(e));

    // Windows finishes the initialisation later, on its own thread.
    pnp.Post([this, adapter] {
        // The result that is reported to the driver is chosen when the task runs, not when the
        // adapter was created.
        const NTSTATUS status = Intercept(SimCall::AdapterInitResult).value_or(STATUS_SUCCESS);
        PFN_IDD_CX_ADAPTER_INIT_FINISHED finished;
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = clientConfig.EvtIddCxAdapterInitFinished;
            // During removal the finish callback is skipped without recording any event.
            if (removing) return;
        }
        // The adapter may have been deleted between posting this task and running it.
        if (!objects.IsLive(adapter) || !finished) return;
        const IDARG_IN_ADAPTER_INIT_FINISHED args{status};
        finished(ToHandle<IDDCX_ADAPTER>(adapter), &args);
        SimEvent done;
        done.kind = SimEventKind::AdapterInitFinished;
        done.object = adapter;
        done.status = status;
        Record(std::move(done));
    });
    return STATUS_SUCCESS;
}

NTSTATUS Simulation::Impl::MonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                                         IDARG_OUT_MONITORCREATE* out) {
    // The lock lives only for the removing test, which is the if statement's init scope.
    if (std::lock_guard<std::mutex> lock(mutex); removing) return STATUS_INVALID_DEVICE_STATE;
    if (!objects.Check(ToId(adapter), ObjectKind::Adapter, "IddCxMonitorCreate"))
        return STATUS_INVALID_HANDLE;
    const IDDCX_MONITOR_INFO* info = in ? in->pMonitorInfo : nullptr;
    // A zero-length description with a null pointer is accepted, but a nonzero length with a null
    // pointer is not.
    if (!out || !info || info->Size != sizeof(IDDCX_MONITOR_INFO) ||
        info->MonitorDescription.Size != sizeof(IDDCX_MONITOR_DESCRIPTION) ||
        (info->MonitorDescription.DataSize > 0 && !info->MonitorDescription.pData)) {
        objects.AddViolation("IddCxMonitorCreate: bad monitor info");
        return STATUS_INVALID_PARAMETER;
    }

    auto monitor = std::make_shared<MonitorState>();
    monitor->adapter = ToId(adapter);
    monitor->connector = info->ConnectorIndex;
    const GUID& c = info->MonitorContainerId;
    monitor->containerId = {static_cast<uint32_t>(c.Data1), c.Data2, c.Data3, {}};
    std::copy(std::begin(c.Data4), std::end(c.Data4), monitor->containerId.data4.begin());
    monitor->descriptionType = info->MonitorDescription.Type;
    const auto* data = static_cast<const uint8_t*>(info->MonitorDescription.pData);
    // Copies the bytes so later callbacks never read the driver's buffer; a size of 0 assigns an
    // empty range.
    monitor->description.assign(data, data + info->MonitorDescription.DataSize);

    SimEvent e;
    e.kind = SimEventKind::MonitorCreate;
    e.connector = monitor->connector;
    e.containerId = monitor->containerId;
    e.edid = monitor->description;
    // An injected failure is logged with its status and object 0, and no monitor object is
    // created.
    if (std::optional<NTSTATUS> failure = Intercept(SimCall::IddCxMonitorCreate)) {
        e.status = *failure;
        Record(std::move(e));
        return *failure;
    }
    // The cleanup erases the map entry, so FindMonitor returns null once Windows or the driver has
    // deleted the monitor.
    monitor->id = objects.Create(
        SpecFor(ObjectKind::Monitor, ToId(adapter), in->ObjectAttributes, [this](ObjectId id) {
            std::lock_guard<std::mutex> lock(mutex);
            monitors.erase(id);
        }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        monitors[monitor->id] = monitor;
    }
    out->MonitorObject = ToHandle<IDDCX_MONITOR>(monitor->id);
    e.object = monitor->id;
    Record(std::move(e));
    return STATUS_SUCCESS;
}

NTSTATUS Simulation::Impl::MonitorArrival(IDDCX_MONITOR handle, IDARG_OUT_MONITORARRIVAL* out) {
    if (std::lock_guard<std::mutex> lock(mutex); removing) return STATUS_INVALID_DEVICE_STATE;
    if (!objects.Check(ToId(handle), ObjectKind::Monitor, "IddCxMonitorArrival"))
        return STATUS_INVALID_HANDLE;
    std::shared_ptr<MonitorState> monitor = FindMonitor(ToId(handle));
    PFN_IDD_CX_PARSE_MONITOR_DESCRIPTION parse;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A monitor arrives once. After an arrival or a departure, and also for an unknown handle,
        // the call is a violation.
        if (!monitor || monitor->arrived || monitor->departed) {
            objects.AddViolation("IddCxMonitorArrival: the monitor arrived before");
            return STATUS_INVALID_DEVICE_STATE;
        }
        parse = clientConfig.EvtIddCxParseMonitorDescription;
    }
    SimEvent arrival;
    arrival.kind = SimEventKind::MonitorArrival;
    arrival.object = monitor->id;
    if (std::optional<NTSTATUS> failure = Intercept(SimCall::IddCxMonitorArrival)) {
        arrival.status = *failure;
        Record(std::move(arrival));
        return *failure;
    }

    // Windows reads the monitor's description while the arrival waits: first the number of
    // modes, then the modes.
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    std::vector<IDDCX_MONITOR_MODE> modes;
    UINT preferred = 0;
    // The locals are captured by reference and read after this returns. The first parse call
    // passes no buffer and only learns the count; the second fills a buffer of that size. A count
    // of 0 fails without a second call.
    RunOnDisplayThread([&] {
        if (!parse) return;
        IDARG_IN_PARSEMONITORDESCRIPTION args{DescriptionOf(*monitor), 0, nullptr};
        IDARG_OUT_PARSEMONITORDESCRIPTION result{};
        status = parse(&args, &result);
        if (NT_SUCCESS(status)) {
            modes.resize(result.MonitorModeBufferOutputCount);
            args.MonitorModeBufferInputCount = static_cast<UINT>(modes.size());
            args.pMonitorModes = modes.data();
            result = {};
            status = modes.empty() ? STATUS_INVALID_PARAMETER : parse(&args, &result);
            // Comes from the second answer; if the first call failed, it stays 0.
            preferred = result.PreferredMonitorModeIdx;
        }
        SimEvent e;
        e.kind = SimEventKind::ParseMonitorDescription;
        e.object = monitor->id;
        e.status = status;
        e.count = static_cast<uint32_t>(modes.size());
        if (NT_SUCCESS(status) && preferred < modes.size())
            e.mode = ModeOf(modes[preferred].MonitorVideoSignalInfo);
        Record(std::move(e));
    });
    // Checked on this thread so that ConnectMonitor can index the modes without checking. For
    // example, with 3 modes a preferred index of 3 fails the arrival.
    if (NT_SUCCESS(status) && preferred >= modes.size()) {
        objects.AddViolation("ParseMonitorDescription: preferred mode index out of range");
        status = STATUS_INVALID_PARAMETER;
    }
    arrival.status = status;
    if (!NT_SUCCESS(status)) {
        Record(std::move(arrival));
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        monitor->arrived = true;
        // Target ids follow arrival order from a shared counter. The event's count field carries
        // the id, and out receives the same value.
        monitor->targetId = nextTargetId++;
        arrival.count = monitor->targetId;
    }
    if (out) *out = {kOsAdapterLuid, arrival.count};
    Record(std::move(arrival));
    // The modes move into the task, so the arrival returns before any mode is committed or any
    // swap chain is assigned.
    display.Post([this, monitor, preferred, modes = std::move(modes)]() mutable {
        ConnectMonitor(monitor, preferred, std::move(modes));
    });
    return STATUS_SUCCESS;
}

// Holds the monitor's callback mutex through the query and the commit, so a concurrent
// MonitorDeparture waits for them to finish. The mutex is released before AssignSwapChain, which
// locks the same non-recursive mutex again.
void Simulation::Impl::ConnectMonitor(const std::shared_ptr<MonitorState>& monitor,
                                      uint32_t preferredIndex,
                                      std::vector<IDDCX_MONITOR_MODE> monitorModes) {
    {
        std::lock_guard<std::mutex> callbacks(monitor->callbackMutex);
        PFN_IDD_CX_MONITOR_QUERY_TARGET_MODES query;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (monitor->departed || removing) return;
            query = clientConfig.EvtIddCxMonitorQueryTargetModes;
            // Rebuilds the monitor's mode list from the parsed modes each time the monitor
            // connects.
            monitor->modes.clear();
            for (const IDDCX_MONITOR_MODE& mode : monitorModes) {
                monitor->modes.push_back(ModeOf(mode.MonitorVideoSignalInfo));
            }
        }
        SimEvent e;
        e.kind = SimEventKind::QueryTargetModes;
        e.object = monitor->id;
        e.status = STATUS_NOT_IMPLEMENTED;
        if (query) {
            const auto handle = ToHandle<IDDCX_MONITOR>(monitor->id);
            IDARG_IN_QUERYTARGETMODES args{DescriptionOf(*monitor), 0, nullptr};
            IDARG_OUT_QUERYTARGETMODES result{};
            e.status = query(handle, &args, &result);
            // Uses the same two-pass pattern as parsing. The buffer is sized by the first answer,
            // and the second call is made only if the first succeeded with a nonzero count.
            std::vector<IDDCX_TARGET_MODE> targets(result.TargetModeBufferOutputCount);
            if (NT_SUCCESS(e.status) && !targets.empty()) {
                args.TargetModeBufferInputCount = static_cast<UINT>(targets.size());
                args.pTargetModes = targets.data();
                e.status = query(handle, &args, &result);
            }
            e.count = static_cast<uint32_t>(targets.size());
        }
        Record(std::move(e));
        // The preferred mode is committed whatever the target-mode query returned; MonitorArrival
        // has already checked that the index is in range.
        CommitMode(*monitor, ModeOf(monitorModes[preferredIndex].MonitorVideoSignalInfo));
    }
    AssignSwapChain(monitor);
}

// Commits a single active, changed path. The mode is stored as committed even when the callback is
// missing or fails.
void Simulation::Impl::CommitMode(MonitorState& monitor, const SimMode& mode) {
    PFN_IDD_CX_ADAPTER_COMMIT_MODES commit;
    {
        std::lock_guard<std::mutex> lock(mutex);
        commit = clientConfig.EvtIddCxAdapterCommitModes;
    }
    const IDDCX_PATH path{
        sizeof(IDDCX_PATH), ToHandle<IDDCX_MONITOR>(monitor.id),
        static_cast<IDDCX_PATH_FLAGS>(IDDCX_PATH_FLAGS_ACTIVE | IDDCX_PATH_FLAGS_CHANGED),
        TargetSignal(mode)};
    const IDARG_IN_COMMITMODES args{1, &path};
    SimEvent e;
    e.kind = SimEventKind::CommitModes;
    e.object = monitor.id;
    e.mode = mode;
    e.count = 1;
    e.status =
        commit ? commit(ToHandle<IDDCX_ADAPTER>(monitor.adapter), &args) : STATUS_NOT_IMPLEMENTED;
    {
        std::lock_guard<std::mutex> lock(mutex);
        monitor.committed = mode;
    }
    Record(std::move(e));
}

// Does nothing unless the monitor has arrived, has not departed, the device is not being removed,
// and the monitor has no swap chain yet, so a repeated call while one is assigned has no effect.
void Simulation::Impl::AssignSwapChain(const std::shared_ptr<MonitorState>& monitor) {
    std::lock_guard<std::mutex> callbacks(monitor->callbackMutex);
    PFN_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN assign;
    std::optional<LUID> luid;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!monitor->arrived || monitor->departed || removing || monitor->swapChain) return;
        assign = clientConfig.EvtIddCxMonitorAssignSwapChain;
        luid = renderAdapterLuid;
    }
    if (!assign) return;
    // The render adapter LUID is queried outside the lock once and then cached for every later
    // assignment.
    if (!luid) {
        luid = QueryRenderAdapterLuid();
        std::lock_guard<std::mutex> lock(mutex);
        renderAdapterLuid = luid;
    }
    // An auto-reset event that starts unsignalled.
    const HANDLE newFrame = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const ObjectId swapChain =
        objects.Create(SpecFor(ObjectKind::SwapChain, monitor->id, nullptr, [this](ObjectId id) {
            SwapChainState state;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = swapChains.find(id);
                if (it == swapChains.end()) return;
                state = std::move(it->second);
                swapChains.erase(it);
                auto m = monitors.find(state.monitor);
                if (m != monitors.end()) {
                    if (m->second->swapChain == id) {
                        m->second->swapChain = 0;
                        // A new swap chain brings a new cursor setup.
                        ForgetCursorLocked(*m->second);
                    }
                    // The driver may still be ending its use of the device; the departure checks
                    // it.
                    if (state.device && !m->second->departed)
                        m->second->pastDevices.push_back(state.device);
                }
                // Any copy kept in pastDevices stays alive; only the state's own reference is
                // dropped here.
                state.device.Reset();
            }
            ReleaseSurfaces(TakeTextures(state));
            if (state.newFrameEvent) CloseHandle(state.newFrameEvent);
            SimEvent e;
            e.kind = SimEventKind::SwapChainDeleted;
            e.object = id;
            e.detail = state.deletedByDriver ? "driver" : "framework";
            Record(std::move(e));
        }));
    {
        // The state and the monitor's link are registered before the driver's callback runs, so
        // calls the driver makes during assignment can find them.
        std::lock_guard<std::mutex> lock(mutex);
        SwapChainState& state = swapChains[swapChain];
        state.monitor = monitor->id;
        state.newFrameEvent = newFrame;
        monitor->swapChain = swapChain;
    }
    const IDARG_IN_SETSWAPCHAIN args{ToHandle<IDDCX_SWAPCHAIN>(swapChain), newFrame, *luid};
    SimEvent e;
    e.kind = SimEventKind::SwapChainAssigned;
    e.object = monitor->id;
    e.swapChain = swapChain;
    e.status = assign(ToHandle<IDDCX_MONITOR>(monitor->id), &args);
    const bool failed = !NT_SUCCESS(e.status);
    Record(std::move(e));
    // On failure the swap chain is deleted unless the driver already deleted it during the
    // callback.
    if (failed && objects.IsLive(swapChain)) objects.Delete(swapChain);
}

// The monitor is looked up again by id when the task runs, because it may be gone by then.
// AssignSwapChain skips a departed monitor or one that already has a swap chain.
void Simulation::Impl::ReassignSwapChainLater(ObjectId monitorId) {
    display.PostAfter(kReassignDelay, [this, monitorId] {
        if (std::shared_ptr<MonitorState> monitor = FindMonitor(monitorId))
            AssignSwapChain(monitor);
    });
}

void Simulation::Impl::CheckReferencesAtDeparture(MonitorState& monitor) {
    // By its departure the driver has stopped its capture (or cut a stuck one off): it should
    // hold neither the surfaces of the swap chain nor the devices it set on it and its
    // predecessors. The swap chain stays until Windows deletes the monitor, but shows nothing any
    // more.
    std::vector<Microsoft::WRL::ComPtr<ID3D11Texture2D>> surfaces;
    // Both lists are filled under the lock and released after it, starting with the devices of
    // earlier swap chains and then the current swap chain's device.
    std::vector<Microsoft::WRL::ComPtr<ID3D11Device>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex);
        devices = std::move(monitor.pastDevices);
        // A moved-from vector is left valid but unspecified, so it is cleared explicitly.
        monitor.pastDevices.clear();
        auto it = swapChains.find(monitor.swapChain);
        if (it != swapChains.end()) {
            surfaces = TakeTextures(it->second);
            if (it->second.device) devices.push_back(std::move(it->second.device));
            it->second.device.Reset();
        }
    }
    ReleaseSurfaces(std::move(surfaces));
    ReleaseDevices(std::move(devices));
}

// Takes the callback mutex before the main mutex, in the same order as ConnectMonitor and
// AssignSwapChain, and marks the monitor departed so that queued connect or assign tasks return
// early.
NTSTATUS Simulation::Impl::MonitorDeparture(IDDCX_MONITOR handle) {
    if (std::lock_guard<std::mutex> lock(mutex); removing) return STATUS_INVALID_DEVICE_STATE;
    if (!objects.Check(ToId(handle), ObjectKind::Monitor, "IddCxMonitorDeparture"))
        return STATUS_INVALID_HANDLE;
    std::shared_ptr<MonitorState> monitor = FindMonitor(ToId(handle));
    if (!monitor) return STATUS_INVALID_HANDLE;
    if (std::optional<NTSTATUS> failure = Intercept(SimCall::IddCxMonitorDeparture))
        return *failure;
    {
        // Waits for a callback about this monitor that is running now.
        std::lock_guard<std::mutex> callbacks(monitor->callbackMutex);
        std::lock_guard<std::mutex> lock(mutex);
        if (!monitor->arrived || monitor->departed) {
            objects.AddViolation("IddCxMonitorDeparture: the monitor is not connected");
            return STATUS_INVALID_DEVICE_STATE;
        }
        monitor->departed = true;
    }
    SimEvent e;
    e.kind = SimEventKind::MonitorDeparture;
    e.object = monitor->id;
    Record(std::move(e));
    CheckReferencesAtDeparture(*monitor);
    // Windows lets go of the monitor (and its swap chain) afterwards.
    display.Post([this, id = monitor->id] {
        // The monitor is deleted on the display thread after the departure; the IsLive test covers
        // a deletion that happened first.
        if (objects.IsLive(id)) objects.Delete(id);
    });
    return STATUS_SUCCESS;
}

} // namespace quillspring::iddsim
