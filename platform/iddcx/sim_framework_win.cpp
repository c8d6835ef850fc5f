// The simulated framework's WDF half: the loader, the PnP thread's device life, objects and
// contexts, failure injection, and the function table handed to the driver.
#include <dxgi.h>

#include <future>

#include "platform/iddcx/sim_framework_impl_win.h"

namespace quillspring::iddsim {
namespace {

// Points at the one Simulation whose Impl every framework function below reaches; the driver calls
// these as plain functions with no context argument, so they have no other way to find it.
std::atomic<Simulation::Impl*> g_current{nullptr};

// The acquire load pairs with the compare-exchange in the Simulation constructor, so a framework
// call made on the PnP or display thread sees a fully built Impl. Every caller dereferences the
// result, so these functions expect a live Simulation.
Simulation::Impl* Current() {
    return g_current.load(std::memory_order_acquire);
}

// Gives the text stored as the D0Entry event's detail; for example StartDevice passes
// WdfPowerDeviceD3Final and the event reads "D3Final".
const char* PowerStateName(WDF_POWER_DEVICE_STATE state) {
    switch (state) {
    case WdfPowerDeviceD0:
        return "D0";
    case WdfPowerDeviceD1:
        return "D1";
    case WdfPowerDeviceD2:
        return "D2";
    case WdfPowerDeviceD3:
        return "D3";
    case WdfPowerDeviceD3Final:
        return "D3Final";
    case WdfPowerDevicePrepareForHibernation:
        return "hibernation";
    default:
        return "an invalid state";
    }
}

// Runs fn on the queue's thread and waits for its result.
template <class Result> Result RunOn(SimWorkQueue& queue, std::function<Result()> fn) {
    // The lambda captures promise and fn by reference, which holds only because result.get()
    // blocks this thread until the queue thread has called set_value.
    std::promise<Result> promise;
    std::future<Result> result = promise.get_future();
    queue.Post([&] { promise.set_value(fn()); });
    return result.get();
}

// ---- Framework functions, as the driver reaches them through its table -------------------------

NTSTATUS SimWdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attributes,
                            PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    Simulation::Impl& sim = *Current();
    // A missing config, a size that does not match this build's WDF_DRIVER_CONFIG, or no
    // EvtDriverDeviceAdd is recorded before Intercept, so such a call uses up no injected failure
    // or hold.
    if (!config || config->Size != sizeof(WDF_DRIVER_CONFIG) || !config->EvtDriverDeviceAdd) {
        sim.objects.AddViolation("WdfDriverCreate: no driver config with a device-add callback");
        return STATUS_INVALID_PARAMETER;
    }
    // Intercept runs after the argument checks, so a FailCall on WdfDriverCreate fails the first
    // well-formed call, and a held call parks here before any object exists.
    if (std::optional<NTSTATUS> failure = sim.Intercept(SimCall::WdfDriverCreate)) return *failure;
    // The driver object has parent 0 and no framework cleanup; its context and cleanup come from
    // the driver's attributes through SpecFor.
    const ObjectId id = sim.objects.Create(sim.SpecFor(ObjectKind::Driver, 0, attributes, nullptr));
    // driver and deviceAdd are read later by AddDevice on the PnP thread, hence the lock.
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.driver = id;
    sim.deviceAdd = config->EvtDriverDeviceAdd;
    if (driver) *driver = ToHandle<WDFDRIVER>(id);
    return STATUS_SUCCESS;
}

// Treats the opaque PWDFDEVICE_INIT as the DeviceInitRecord that AddDevice put on its stack. Null,
// or a record already consumed by WdfDeviceCreate, is recorded as a violation under the caller's
// name, and each caller turns the null result into its own status or a silent return.
DeviceInitRecord* CheckInit(Simulation::Impl& sim, PWDFDEVICE_INIT init, const char* caller) {
    auto* record = reinterpret_cast<DeviceInitRecord*>(init);
    if (!record || record->consumed) {
        sim.objects.AddViolation(std::string(caller) + ": device init used after WdfDeviceCreate");
        return nullptr;
    }
    return record;
}

void SimWdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init,
                                               PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    Simulation::Impl& sim = *Current();
    DeviceInitRecord* record = CheckInit(sim, init, "WdfDeviceInitSetPnpPowerEventCallbacks");
    if (!record) return;
    if (!callbacks || callbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        sim.objects.AddViolation("WdfDeviceInitSetPnpPowerEventCallbacks: bad callbacks record");
        return;
    }
    // Only the D0-entry callback is kept; any other PnP or power callback in the record is
    // ignored, and EnterD0 treats a null one as success.
    record->d0Entry = callbacks->EvtDeviceD0Entry;
}

NTSTATUS SimIddCxDeviceInitConfig(PWDFDEVICE_INIT init, const IDD_CX_CLIENT_CONFIG* config) {
    Simulation::Impl& sim = *Current();
    DeviceInitRecord* record = CheckInit(sim, init, "IddCxDeviceInitConfig");
    if (!record) return STATUS_INVALID_DEVICE_STATE;
    if (!config || config->Size != sizeof(IDD_CX_CLIENT_CONFIG)) {
        sim.objects.AddViolation("IddCxDeviceInitConfig: bad client config");
        return STATUS_INVALID_PARAMETER;
    }
    // A failure injected here leaves clientConfigured false, so a following WdfDeviceCreate also
    // records the order violation.
    if (std::optional<NTSTATUS> failure = sim.Intercept(SimCall::IddCxDeviceInitConfig))
        return *failure;
    // The config is copied by value, so the driver may build it on its own stack, as the test
    // driver does.
    record->clientConfig = *config;
    record->clientConfigured = true;
    return STATUS_SUCCESS;
}

NTSTATUS SimWdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                            WDFDEVICE* device) {
    Simulation::Impl& sim = *Current();
    DeviceInitRecord* record = init ? CheckInit(sim, *init, "WdfDeviceCreate") : nullptr;
    if (!record) return STATUS_INVALID_PARAMETER;
    // The missing config is only recorded; creation goes on so the rest of the driver's sequence
    // can still be observed.
    if (!record->clientConfigured) {
        sim.objects.AddViolation("WdfDeviceCreate: IddCxDeviceInitConfig must come first");
    }
    // An injected failure returns before the record is consumed, so *init stays valid and
    // CheckInit accepts it again.
    if (std::optional<NTSTATUS> failure = sim.Intercept(SimCall::WdfDeviceCreate)) return *failure;
    // The framework cleanup, run when the device object is deleted, clears device and
    // iddInitialized, so a later EnterD0 reports that there is no device.
    const ObjectId id =
        sim.objects.Create(sim.SpecFor(ObjectKind::Device, 0, attributes, [&sim](ObjectId) {
            std::lock_guard<std::mutex> lock(sim.mutex);
            sim.device = 0;
            sim.iddInitialized = false;
        }));
    {
        // clientConfig and d0Entry are copied out of the record because the record lives on
        // AddDevice's stack and is gone once EvtDeviceAdd returns.
        std::lock_guard<std::mutex> lock(sim.mutex);
        sim.device = id;
        sim.clientConfig = record->clientConfig;
        sim.d0Entry = record->d0Entry;
    }
    // Marking the record consumed and nulling the driver's pointer mirror the rule that
    // WdfDeviceCreate takes the init; a driver that kept another copy of the pointer still hits
    // the consumed check in CheckInit.
    record->consumed = true;
    *init = nullptr;
    if (device) *device = ToHandle<WDFDEVICE>(id);
    return STATUS_SUCCESS;
}

NTSTATUS SimIddCxDeviceInitialize(WDFDEVICE device) {
    Simulation::Impl& sim = *Current();
    // A handle that is not a live device object returns STATUS_INVALID_HANDLE before any injected
    // failure is consumed.
    if (!sim.objects.Check(ToId(device), ObjectKind::Device, "IddCxDeviceInitialize"))
        return STATUS_INVALID_HANDLE;
    if (std::optional<NTSTATUS> failure = sim.Intercept(SimCall::IddCxDeviceInitialize))
        return *failure;
    std::lock_guard<std::mutex> lock(sim.mutex);
    // AddDevice reads this flag after EvtDeviceAdd returns, to require that the driver called
    // IddCxDeviceInitialize.
    sim.iddInitialized = true;
    return STATUS_SUCCESS;
}

// The kind decides the path: a monitor is always deleted, with a violation if it is still
// connected; a swap chain is deleted and later replaced; any other known kind is refused with a
// violation and left alive; an id with no known kind goes straight to objects.Delete.
void SimWdfObjectDelete(WDFOBJECT object) {
    Simulation::Impl& sim = *Current();
    const ObjectId id = ToId(object);
    const std::optional<ObjectKind> kind = sim.objects.KindOf(id);
    ObjectId swapChainMonitor = 0;
    if (kind == ObjectKind::Monitor) {
        std::shared_ptr<MonitorState> monitor = sim.FindMonitor(id);
        std::lock_guard<std::mutex> lock(sim.mutex);
        // A monitor whose arrival failed has arrived false and is deleted with no violation, as
        // the parse-failure test relies on.
        if (monitor && monitor->arrived && !monitor->departed) {
            sim.objects.AddViolation(
                "WdfObjectDelete: monitor deleted while connected; depart it first");
        }
    } else if (kind == ObjectKind::SwapChain) {
        std::lock_guard<std::mutex> lock(sim.mutex);
        auto it = sim.swapChains.find(id);
        if (it != sim.swapChains.end()) {
            // deletedByDriver and the owning monitor are read under the lock before the object is
            // deleted, since the swap-chain entry is keyed by the id being deleted.
            it->second.deletedByDriver = true;
            swapChainMonitor = it->second.monitor;
        }
    } else if (kind) {
        sim.objects.AddViolation(std::string("WdfObjectDelete: a driver does not delete its ") +
                                 ObjectKindName(*kind));
        return;
    }
    // The replacement is requested only when Delete succeeded and the chain belonged to a monitor;
    // it is scheduled rather than run here because this call can come from inside the driver's own
    // assign callback, as in the test driver.
    if (sim.objects.Delete(id) && swapChainMonitor) sim.ReassignSwapChainLater(swapChainMonitor);
}

PVOID SimWdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
    return Current()->objects.Context(ToId(handle), typeInfo, "WdfObjectGetTypedContextWorker");
}

// Each forwarder passes its arguments unchanged to the matching method on the current simulation's
// Impl.
NTSTATUS SimIddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* in, IDARG_OUT_ADAPTER_INIT* out) {
    return Current()->AdapterInitAsync(in, out);
}
NTSTATUS SimIddCxMonitorCreate(IDDCX_ADAPTER adapter, const IDARG_IN_MONITORCREATE* in,
                               IDARG_OUT_MONITORCREATE* out) {
    return Current()->MonitorCreate(adapter, in, out);
}
NTSTATUS SimIddCxMonitorArrival(IDDCX_MONITOR monitor, IDARG_OUT_MONITORARRIVAL* out) {
    return Current()->MonitorArrival(monitor, out);
}
NTSTATUS SimIddCxMonitorDeparture(IDDCX_MONITOR monitor) {
    return Current()->MonitorDeparture(monitor);
}
HRESULT SimIddCxSwapChainSetDevice(IDDCX_SWAPCHAIN swapChain,
                                   const IDARG_IN_SWAPCHAINSETDEVICE* in) {
    return Current()->SwapChainSetDevice(swapChain, in);
}
HRESULT SimIddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN swapChain,
                                                 IDARG_OUT_RELEASEANDACQUIREBUFFER* out) {
    return Current()->ReleaseAndAcquireBuffer(swapChain, out);
}
HRESULT SimIddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN swapChain) {
    return Current()->FinishedProcessingFrame(swapChain);
}
NTSTATUS SimIddCxMonitorSetupHardwareCursor(IDDCX_MONITOR monitor,
                                            const IDARG_IN_SETUP_HWCURSOR* in) {
    return Current()->SetupHardwareCursor(monitor, in);
}
NTSTATUS SimIddCxMonitorQueryHardwareCursor(IDDCX_MONITOR monitor,
                                            const IDARG_IN_QUERY_HWCURSOR* in,
                                            IDARG_OUT_QUERY_HWCURSOR* out) {
    return Current()->QueryHardwareCursor(monitor, in, out);
}

// Aggregate initialization is positional, so these entries must follow the field order of
// FrameworkFunctions, starting with its size.
const FrameworkFunctions kFramework = {
    sizeof(FrameworkFunctions),
    SimWdfDriverCreate,
    SimWdfDeviceInitSetPnpPowerEventCallbacks,
    SimWdfDeviceCreate,
    SimWdfObjectDelete,
    SimWdfObjectGetTypedContextWorker,
    SimIddCxDeviceInitConfig,
    SimIddCxDeviceInitialize,
    SimIddCxAdapterInitAsync,
    SimIddCxMonitorCreate,
    SimIddCxMonitorArrival,
    SimIddCxMonitorDeparture,
    SimIddCxSwapChainSetDevice,
    SimIddCxSwapChainReleaseAndAcquireBuffer,
    SimIddCxSwapChainFinishedProcessingFrame,
    SimIddCxMonitorSetupHardwareCursor,
    SimIddCxMonitorQueryHardwareCursor,
};

// What the loader hands a driver as its driver object and registry path.
struct LoaderObjects {
    // Only its address is used, as the PDRIVER_OBJECT handed to the entry point.
    char driverObject = 0;
    wchar_t path[80] =
        L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\QuillSpringScreen";
    // Length counts the string's bytes without its terminator, MaximumLength the whole
    // 80-character buffer, 160 bytes with a two-byte wchar_t; path is declared before registryPath
    // so it is initialized first.
    UNICODE_STRING registryPath{static_cast<USHORT>(wcslen(path) * sizeof(wchar_t)),
                                static_cast<USHORT>(sizeof path), path};
};

} // namespace

Simulation::Impl::Impl() = default;

Simulation::Impl::~Impl() {
    StopRefresh();
}

// A held call sets waiting and wakes WaitForHeldCall, then sleeps until ReleaseCall clears hold;
// only then is a queued failure popped, oldest first. For example FailCall(c, s, 2) makes the next
// two calls of c return s and the third proceed.
std::optional<NTSTATUS> Simulation::Impl::Intercept(SimCall call) {
    std::unique_lock<std::mutex> lock(mutex);
    Injection& injection = injections[static_cast<size_t>(call)];
    if (injection.hold) {
        injection.waiting = true;
        held.notify_all();
        held.wait(lock, [&] { return !injection.hold; });
        injection.waiting = false;
    }
    if (injection.failures.empty()) return std::nullopt;
    const NTSTATUS status = injection.failures.front();
    injection.failures.pop_front();
    return status;
}

void Simulation::Impl::RunOnDisplayThread(const std::function<void()>& fn) {
    // Waiting on the display queue from its own thread would block forever, since the posted work
    // could run only after the wait returned, so a call already on that thread runs fn inline.
    if (display.OnQueueThread()) {
        fn();
        return;
    }
    RunOn<bool>(display, [&] {
        fn();
        return true;
    });
}

// parent is stored as given; both callers in this file pass 0.
ObjectSpec Simulation::Impl::SpecFor(ObjectKind kind, ObjectId parent,
                                     const WDF_OBJECT_ATTRIBUTES* attributes,
                                     std::function<void(ObjectId)> frameworkCleanup) {
    ObjectSpec spec;
    spec.kind = kind;
    spec.parent = parent;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP driverCleanup = nullptr;
    if (attributes) {
        // Attributes with a wrong Size are reported, and the object is still created, with no
        // driver cleanup and no context.
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            objects.AddViolation(std::string("object attributes of a ") + ObjectKindName(kind) +
                                 " were not initialised");
        } else {
            driverCleanup = attributes->EvtCleanupCallback;
            if (attributes->ContextTypeInfo) {
                spec.contextKey = attributes->ContextTypeInfo;
                spec.contextSize = attributes->ContextTypeInfo->ContextSize;
            }
        }
    }
    // The cleanup runs the driver's callback first, then the framework's own, then records an
    // ObjectCleanup event whose detail is the kind name; the removal test reads these details to
    // check that children are cleaned up before parents.
    spec.cleanup = [this, kind, driverCleanup,
                    frameworkCleanup = std::move(frameworkCleanup)](ObjectId id) {
        if (driverCleanup) driverCleanup(ToHandle<WDFOBJECT>(id));
        if (frameworkCleanup) frameworkCleanup(id);
        SimEvent e;
        e.kind = SimEventKind::ObjectCleanup;
        e.object = id;
        e.detail = ObjectKindName(kind);
        Record(std::move(e));
    };
    return spec;
}

std::string Narrow(PCWSTR text) {
    if (!text) return {};
    // With a length of -1 the first call returns the byte count including the terminator, so 0
    // (failure) and 1 (an empty string) both give an empty result; for L"abc" size is 4 and out
    // holds 3 bytes.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<size_t>(size - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Takes the LUID of the first adapter DXGI enumerates, keeping the fixed value below if the
// factory, the enumeration or the description fails.
LUID QueryRenderAdapterLuid() {
    LUID luid{0x51530001, 0}; // a stand-in when there is no DXGI adapter
    IDXGIFactory1* factory = nullptr;
    if (SUCCEEDED(
            CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory)))) {
        IDXGIAdapter1* adapter = nullptr;
        if (SUCCEEDED(factory->EnumAdapters1(0, &adapter))) {
            DXGI_ADAPTER_DESC1 desc{};
            if (SUCCEEDED(adapter->GetDesc1(&desc))) luid = desc.AdapterLuid;
            adapter->Release();
        }
        factory->Release();
    }
    return luid;
}

// ---- Simulation -------------------------------------------------------------------------------

Simulation::Simulation() : impl_(std::make_unique<Impl>()) {
    Impl* expected = nullptr;
    // Only the first live Simulation becomes current; a second one records a violation on its own
    // object table, and the framework functions go on reaching the first.
    if (!g_current.compare_exchange_strong(expected, impl_.get())) {
        impl_->objects.AddViolation("a second simulation in one process");
    }
}

Simulation::~Simulation() {
    RemoveDevice();
    WaitIdle();
    Impl* mine = impl_.get();
    // The exchange clears g_current only if it still points at this Impl, so destroying a second
    // Simulation leaves the first one current.
    g_current.compare_exchange_strong(mine, nullptr);
}

NTSTATUS Simulation::LoadDriver(PFN_FX_DRIVER_ENTRY_UM entry) {
    // One static LoaderObjects serves every load, so the registry path buffer outlives any driver
    // that keeps its pointer.
    static LoaderObjects loader;
    // The entry runs on the caller's thread, not the PnP queue, as the first test checks; the
    // table is passed without const because the entry point's parameter is non-const.
    const NTSTATUS status = entry(const_cast<FrameworkFunctions*>(&kFramework), nullptr,
                                  &loader.driverObject, &loader.registryPath);
    SimEvent e;
    e.kind = SimEventKind::DriverEntry;
    e.status = status;
    impl_->Record(std::move(e));
    return status;
}

NTSTATUS Simulation::AddDevice() {
    Impl& sim = *impl_;
    // Runs on the PnP thread and blocks the caller until EvtDeviceAdd has returned.
    return RunOn<NTSTATUS>(sim.pnp, [&sim] {
        PFN_WDF_DRIVER_DEVICE_ADD deviceAdd;
        ObjectId driver;
        {
            std::lock_guard<std::mutex> lock(sim.mutex);
            deviceAdd = sim.deviceAdd;
            driver = sim.driver;
            // Clearing removing lets ApplyMode act again on a device added after a RemoveDevice.
            sim.removing = false;
        }
        if (!deviceAdd) {
            sim.objects.AddViolation("AddDevice: no driver loaded");
            return STATUS_INVALID_DEVICE_STATE;
        }
        // The record lives on this lambda's stack, so whatever the driver stores in it must be
        // copied out by WdfDeviceCreate before EvtDeviceAdd returns.
        DeviceInitRecord init;
        const NTSTATUS status =
            deviceAdd(ToHandle<WDFDRIVER>(driver), reinterpret_cast<PWDFDEVICE_INIT>(&init));
        SimEvent e;
        e.kind = SimEventKind::DeviceAdd;
        e.status = status;
        const IDD_CX_CLIENT_CONFIG& c = init.clientConfig;
        // The event counts the client callbacks the driver set and lists their names; the test
        // driver sets six of the seven, so count is 6 and the detail starts "AdapterInitFinished
        // ParseMonitorDescription MonitorQueryTargetModes".
        const std::pair<const char*, bool> callbacks[] = {
            {"AdapterInitFinished", c.EvtIddCxAdapterInitFinished != nullptr},
            {"ParseMonitorDescription", c.EvtIddCxParseMonitorDescription != nullptr},
            {"MonitorGetDefaultDescriptionModes",
             c.EvtIddCxMonitorGetDefaultDescriptionModes != nullptr},
            {"MonitorQueryTargetModes", c.EvtIddCxMonitorQueryTargetModes != nullptr},
            {"AdapterCommitModes", c.EvtIddCxAdapterCommitModes != nullptr},
            {"MonitorAssignSwapChain", c.EvtIddCxMonitorAssignSwapChain != nullptr},
            {"MonitorUnassignSwapChain", c.EvtIddCxMonitorUnassignSwapChain != nullptr},
        };
        for (const auto& [name, set] : callbacks) {
            if (!set) continue;
            ++e.count;
            e.detail += e.detail.empty() ? name : std::string(" ") + name;
        }
        // A driver that reports success must have consumed the init with WdfDeviceCreate and
        // called IddCxDeviceInitialize; a failed EvtDeviceAdd is not checked.
        if (NT_SUCCESS(status) && (!init.consumed || !sim.iddInitialized)) {
            sim.objects.AddViolation(
                "EvtDeviceAdd succeeded without WdfDeviceCreate and IddCxDeviceInitialize");
        }
        sim.Record(std::move(e));
        return status;
    });
}

NTSTATUS Simulation::EnterD0(WDF_POWER_DEVICE_STATE previousState) {
    Impl& sim = *impl_;
    return RunOn<NTSTATUS>(sim.pnp, [&sim, previousState] {
        PFN_WDF_DEVICE_D0_ENTRY d0Entry;
        ObjectId device;
        {
            std::lock_guard<std::mutex> lock(sim.mutex);
            d0Entry = sim.d0Entry;
            device = sim.device;
        }
        // Without a device from WdfDeviceCreate, or after it was deleted, D0 entry is refused with
        // a violation.
        if (!device) {
            sim.objects.AddViolation("EnterD0: no device");
            return STATUS_INVALID_DEVICE_STATE;
        }
        const NTSTATUS status =
            d0Entry ? d0Entry(ToHandle<WDFDEVICE>(device), previousState) : STATUS_SUCCESS;
        SimEvent e;
        e.kind = SimEventKind::D0Entry;
        e.object = device;
        e.status = status;
        e.detail = PowerStateName(previousState);
        sim.Record(std::move(e));
        return status;
    });
}

NTSTATUS Simulation::StartDevice() {
    const NTSTATUS status = AddDevice();
    // D0 entry runs only after a successful add, with D3Final as the previous state, as for a
    // first start; a failed add returns its own status.
    return NT_SUCCESS(status) ? EnterD0(WdfPowerDeviceD3Final) : status;
}

void Simulation::RemoveDevice() {
    Impl& sim = *impl_;
    RunOn<bool>(sim.pnp, [&sim] {
        ObjectId device;
        {
            std::lock_guard<std::mutex> lock(sim.mutex);
            device = sim.device;
            // Setting removing first stops ApplyMode from committing while removal runs.
            sim.removing = true;
        }
        // Monitor work Windows had started finishes first; nothing new starts while removing.
        sim.display.WaitIdle();
        // Windows takes every swap chain back from the driver before the objects go.
        sim.UnassignAllSwapChains();
        if (device) sim.objects.Delete(device);
        sim.StopRefresh();
        return true;
    });
    // SettleAwaited runs on the caller's thread after the PnP work returns, so the leak test finds
    // its reports in Violations right after RemoveDevice.
    sim.SettleAwaited();
}

// The leak test sets 300 ms just before RemoveDevice, after which references still held are
// reported.
void Simulation::SetReferenceGrace(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->referenceGrace = grace;
}

// A mode change takes three separate runs on the display thread, each under the monitor's
// callbackMutex: commit the mode, take back the old swap chain, assign a new one. It returns false
// for an unknown monitor or one not arrived, departed or under removal, and then nothing is
// committed.
bool Simulation::ApplyMode(IDDCX_MONITOR monitor, const SimMode& mode) {
    std::shared_ptr<MonitorState> state = impl_->FindMonitor(ToId(monitor));
    if (!state) return false;
    bool applied = false;
    impl_->RunOnDisplayThread([&] {
        std::lock_guard<std::mutex> callbacks(state->callbackMutex);
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            // The flags are checked under impl_->mutex; CommitMode then runs outside that lock but
            // still inside callbackMutex.
            if (!state->arrived || state->departed || impl_->removing) return;
        }
        impl_->CommitMode(*state, mode);
        applied = true;
    });
    if (!applied) return false;
    // A new mode brings a new swap chain.
    impl_->RunOnDisplayThread([&] {
        std::lock_guard<std::mutex> callbacks(state->callbackMutex);
        ObjectId old;
        PFN_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN unassign;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            // A departure between the first and second runs ends the change here, with no unassign
            // callback.
            if (state->departed) return;
            old = state->swapChain;
            unassign = impl_->clientConfig.EvtIddCxMonitorUnassignSwapChain;
        }
        if (old) {
            SimEvent e;
            e.kind = SimEventKind::SwapChainUnassigned;
            e.object = state->id;
            // A driver without an unassign callback counts as having succeeded.
            e.status = unassign ? unassign(monitor) : STATUS_SUCCESS;
            impl_->Record(std::move(e));
            // A driver whose processor deleted the swap chain while it stopped has done it.
            if (impl_->objects.IsLive(old)) impl_->objects.Delete(old);
        }
    });
    impl_->RunOnDisplayThread([&] { impl_->AssignSwapChain(state); });
    return true;
}

void Simulation::FailCall(SimCall call, NTSTATUS status, int times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Each call queues times copies of status, consumed one per intercepted call; times of zero or
    // less queues nothing.
    for (int i = 0; i < times; ++i)
        impl_->injections[static_cast<size_t>(call)].failures.push_back(status);
}

void Simulation::HoldCall(SimCall call) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->injections[static_cast<size_t>(call)].hold = true;
}

// Returns true once a caller is parked in Intercept for this call, false if the timeout passes
// first; a call parked before this wait starts is seen at once by the predicate.
bool Simulation::WaitForHeldCall(SimCall call, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->held.wait_for(
        lock, timeout, [&] { return impl_->injections[static_cast<size_t>(call)].waiting; });
}

void Simulation::ReleaseCall(SimCall call) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->injections[static_cast<size_t>(call)].hold = false;
    }
    // The notify comes after the lock is released and wakes every held call, whichever SimCall it
    // is for; each rechecks its own hold.
    impl_->held.notify_all();
}

void Simulation::SetFrameSource(SimFrameSource source) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->frameSource = std::move(source);
}

void Simulation::SetRenderAdapterLuid(LUID luid) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->renderAdapterLuid = luid;
}

SimEventLog& Simulation::Events() {
    return impl_->events;
}

// Departed monitors are left out; a monitor created but not yet arrived is listed with arrived
// false.
std::vector<SimMonitorInfo> Simulation::Monitors() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<SimMonitorInfo> out;
    for (const auto& [id, m] : impl_->monitors) {
        if (m->departed) continue;
        SimMonitorInfo info;
        info.handle = ToHandle<IDDCX_MONITOR>(id);
        info.connector = m->connector;
        info.containerId = m->containerId;
        info.edid = m->description;
        info.arrived = m->arrived;
        info.committed = m->committed;
        info.modes = m->modes;
        info.swapChain = ToHandle<IDDCX_SWAPCHAIN>(m->swapChain);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<std::string> Simulation::Violations() const {
    return impl_->objects.Violations();
}

uint64_t Simulation::FramesMade() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->framesMade;
}

void Simulation::WaitIdle() {
    // Each thread's work may post to the other; two rounds settle what one round started.
    for (int round = 0; round < 2; ++round) {
        impl_->pnp.WaitIdle();
        impl_->display.WaitIdle();
    }
}

} // namespace quillspring::iddsim
