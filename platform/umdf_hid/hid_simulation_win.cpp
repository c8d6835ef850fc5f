// The HID simulation: framework functions as the driver reaches them through its table, requests
// and queues, spin locks, the PnP thread and the dispatch threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/iddcx/sim_object_table.h"
#include "platform/iddcx/sim_work_queue.h"
#include "platform/umdf_hid/hid_simulation.h"

namespace quillspring::hidsim {

using iddsim::ObjectId;
using iddsim::ObjectKind;
using iddsim::ObjectSpec;
using iddsim::SimEvent;
using iddsim::SimEventKind;
using iddsim::SimWorkQueue;

namespace {

// Handles given to the driver are object-table ids cast to pointers. ToId and ToHandle convert
// both ways, so a handle's value is the id the table assigned.
ObjectId ToId(const void* handle) {
    return reinterpret_cast<uintptr_t>(handle);
}
template <class Handle> Handle ToHandle(ObjectId id) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(id));
}

// Spin locks the current thread holds: completing a request meanwhile is a violation.
thread_local int t_spinLocksHeld = 0;

// Formats ids for violation messages; for example, 255 becomes "0xff". Twenty-four bytes hold
// "0x", sixteen hex digits and the terminator.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Names a dispatch type for the event log. Any value other than the three real types,
// WdfIoQueueDispatchInvalid included, reads "invalid".
const char* DispatchName(WDF_IO_QUEUE_DISPATCH_TYPE type) {
    switch (type) {
    case WdfIoQueueDispatchSequential:
        return "sequential";
    case WdfIoQueueDispatchParallel:
        return "parallel";
    case WdfIoQueueDispatchManual:
        return "manual";
    default:
        return "invalid";
    }
}

// A value outside the three states falls through the switch and reads "invalid".
const char* TriStateName(WDF_TRI_STATE state) {
    switch (state) {
    case WdfFalse:
        return "off";
    case WdfTrue:
        return "on";
    case WdfUseDefault:
        return "default";
    }
    return "invalid";
}

// Stands in for the framework's device init: AddDevice passes its address to the driver as the
// PWDFDEVICE_INIT. consumed becomes true once WdfDeviceCreate takes it, so any later use of the
// same init is a violation; filter records WdfFdoInitSetFilter.
struct DeviceInitRecord {
    bool consumed = false;
    bool filter = false;
};

// One request, from SendIoctl until Finish ends it. Being in the requests map is what makes a
// request live, so FindRequest treats any id not in the map as already completed.
struct RequestState {
    ULONG code = 0;
    std::vector<uint8_t> input;
    std::vector<uint8_t> output;
    ULONG_PTR information = 0;
    ObjectId inputMemory = 0;
    ObjectId outputMemory = 0;
    ObjectId parkedIn = 0; // the manual queue holding it, or 0 while the driver holds it
    // Set once, by Finish, in completion-number order.
    std::promise<IoctlResult> promise;
};

// State for each queue the driver creates. parked holds request ids in arrival order, and
// RetrieveNextRequest takes the front one.
struct QueueState {
    WDF_IO_QUEUE_DISPATCH_TYPE dispatch = WdfIoQueueDispatchInvalid;
    bool isDefault = false;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL deviceControl = nullptr;
    ObjectId device = 0;
    std::deque<ObjectId> parked;
};

// Maps a memory handle back to its request and tells which buffer it stands for. MemoryBytes
// resolves the bytes through this, so the memory stops working once Finish erases the entry.
struct MemoryState {
    ObjectId request = 0;
    bool output = false;
};

// owner is the holding thread's id, or 0 when free. It is atomic because it is read before the
// mutex is taken, to catch a repeat acquire or a release by another thread.
struct SpinLockState {
    std::mutex mutex;
    std::atomic<DWORD> owner{0};
};

} // namespace

// All simulation state. The framework functions reach it through g_current, because the driver
// calls them with no context of the simulation's own.
struct HidSimulation::Impl {
    explicit Impl(unsigned dispatchThreads);

    std::optional<NTSTATUS> Intercept(HidCall call);
    // Builds a SimEvent from its parts and appends it to the shared event log.
    void Record(SimEventKind kind, std::string detail, NTSTATUS status = 0, uint64_t object = 0,
                uint32_t count = 0) {
        SimEvent event;
        event.kind = kind;
        event.detail = std::move(detail);
        event.status = status;
        event.object = object;
        event.count = count;
        events.Append(std::move(event));
    }
    ObjectSpec SpecFor(ObjectKind kind, ObjectId parent, const WDF_OBJECT_ATTRIBUTES* attributes);
    // Ends a request for the framework or the driver; with onlyIfParked, only while it waits in a
    // manual queue (a cancellation). False when nothing was ended. Mutex not held.
    bool Finish(ObjectId id, NTSTATUS status, const char* who, bool onlyIfParked = false);
    RequestState* FindRequest(ObjectId id, const char* caller); // mutex held
    void Present(ObjectId queue, ObjectId request);

    // Ids, parents, contexts and cleanup of framework objects, plus the violation list that
    // Violations() returns.
    iddsim::ObjectTable objects;
    iddsim::SimEventLog events;

    mutable std::mutex mutex; // guards what follows
    // One FIFO of failure statuses for each HidCall; FailCall pushes to it and Intercept pops from
    // it.
    std::array<std::deque<NTSTATUS>, static_cast<size_t>(HidCall::Count)> failures;
    ObjectId driver = 0;
    PFN_WDF_DRIVER_DEVICE_ADD deviceAdd = nullptr;
    ObjectId device = 0;
    ObjectId defaultQueue = 0;
    // Set by RemoveDevice before it drains requests. From then on SendIoctl refuses requests and a
    // forward fails.
    bool removed = false;
    std::map<ObjectId, RequestState> requests;
    std::map<ObjectId, QueueState> queues;
    std::map<ObjectId, MemoryState> memories;
    // Held by shared_ptr so that a thread that found a lock can keep using it after it releases
    // mutex, for instance while it blocks on the lock.
    std::map<ObjectId, std::shared_ptr<SpinLockState>> spinLocks;
    // Round-robin counter: request n goes to dispatch thread n modulo the number of threads.
    unsigned nextDispatch = 0;
    // The last completion number handed out; numbers start at 1.
    uint64_t completions = 0;
    // Completions are numbered under the mutex but their results are handed over after it, on
    // whichever threads completed them: the hand-over waits its turn, so a result becomes ready
    // only after every result numbered before it (a reader may rely on that order).
    std::mutex handOverMutex;
    std::condition_variable handedOver;
    // Sequence number of the last result handed over. Results are handed over strictly as 1, 2, 3
    // and so on, so this is also the count of ended requests.
    uint64_t lastHandedOver = 0;

    // Last: their threads stop before the state they use goes.
    SimWorkQueue pnp;
    // One work queue for each dispatch thread; Impl's constructor makes at least one.
    std::vector<std::unique_ptr<SimWorkQueue>> dispatch;
};

namespace {

// The one live simulation. The constructor claims it with a compare-exchange and the destructor
// clears it.
std::atomic<HidSimulation::Impl*> g_current{nullptr};

// Precondition: a HidSimulation is alive. The driver calls framework functions with no simulation
// argument, so this is how they find it.
HidSimulation::Impl& Sim() {
    return *g_current.load(std::memory_order_acquire);
}

// ---- Framework functions, as the driver reaches them through its table -------------------------

NTSTATUS SimWdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES attributes,
                            PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
    // The config is checked before Intercept, so a malformed config is a violation even when a
    // failure is queued. An injected failure then returns before any object is created.
    HidSimulation::Impl& sim = Sim();
    if (!config || config->Size != sizeof(WDF_DRIVER_CONFIG) || !config->EvtDriverDeviceAdd) {
        sim.objects.AddViolation("WdfDriverCreate: no driver config with a device-add callback");
        return STATUS_INVALID_PARAMETER;
    }
    if (std::optional<NTSTATUS> failure = sim.Intercept(HidCall::WdfDriverCreate)) return *failure;
    // The driver object has no parent.
    const ObjectId id = sim.objects.Create(sim.SpecFor(ObjectKind::Driver, 0, attributes));
    std::lock_guard<std::mutex> lock(sim.mutex);
    sim.driver = id;
    // This is the callback that AddDevice later runs on the PnP thread.
    sim.deviceAdd = config->EvtDriverDeviceAdd;
    if (driver) *driver = ToHandle<WDFDRIVER>(id);
    return STATUS_SUCCESS;
}

// The init pointer is the address of AddDevice's DeviceInitRecord. A null or already consumed
// record is reported as used after WdfDeviceCreate.
DeviceInitRecord* CheckInit(HidSimulation::Impl& sim, PWDFDEVICE_INIT init, const char* caller) {
    auto* record = reinterpret_cast<DeviceInitRecord*>(init);
    if (!record || record->consumed) {
        sim.objects.AddViolation(std::string(caller) + ": device init used after WdfDeviceCreate");
        return nullptr;
    }
    return record;
}

void SimWdfFdoInitSetFilter(PWDFDEVICE_INIT init) {
    HidSimulation::Impl& sim = Sim();
    DeviceInitRecord* record = CheckInit(sim, init, "WdfFdoInitSetFilter");
    if (!record) return;
    record->filter = true;
    sim.Record(SimEventKind::FrameworkCall, "WdfFdoInitSetFilter");
}

// Summarises attributes for the log, for example "context none, execution inherited,
// synchronisation inherited". Any level or scope other than inherit reads "set".
std::string AttributesText(const WDF_OBJECT_ATTRIBUTES* attributes) {
    if (!attributes) return "no attributes";
    std::string text = "context ";
    text += attributes->ContextTypeInfo ? attributes->ContextTypeInfo->ContextName : "none";
    text += attributes->ExecutionLevel == WdfExecutionLevelInheritFromParent
                ? ", execution inherited"
                : ", execution set";
    text += attributes->SynchronizationScope == WdfSynchronizationScopeInheritFromParent
                ? ", synchronisation inherited"
                : ", synchronisation set";
    return text;
}

NTSTATUS SimWdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                            WDFDEVICE* device) {
    HidSimulation::Impl& sim = Sim();
    // init points at the driver's init pointer. A null outer pointer is refused without a
    // violation; a null or consumed init is refused with one.
    DeviceInitRecord* record = init ? CheckInit(sim, *init, "WdfDeviceCreate") : nullptr;
    if (!record) return STATUS_INVALID_PARAMETER;
    // Null attributes are allowed; if given, their Size shows whether the driver initialised them.
    if (attributes && attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        sim.objects.AddViolation("WdfDeviceCreate: attributes not initialised");
        return STATUS_INVALID_PARAMETER;
    }
    if (std::optional<NTSTATUS> failure = sim.Intercept(HidCall::WdfDeviceCreate)) return *failure;
    const ObjectId id = sim.objects.Create(sim.SpecFor(ObjectKind::Device, 0, attributes));
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        sim.device = id;
    }
    // Marked and nulled only on success. After an injected failure the init is still usable, so
    // the driver may call again with it.
    record->consumed = true;
    *init = nullptr;
    if (device) *device = ToHandle<WDFDEVICE>(id);
    sim.Record(SimEventKind::FrameworkCall,
               std::string("WdfDeviceCreate ") + (record->filter ? "filter" : "not a filter") +
                   ", " + AttributesText(attributes),
               STATUS_SUCCESS, id);
    return STATUS_SUCCESS;
}

// The driver may delete only queues and spin locks. A handle the table does not know has no kind
// and is passed to Delete as it is.
void SimWdfObjectDelete(WDFOBJECT object) {
    HidSimulation::Impl& sim = Sim();
    const std::optional<ObjectKind> kind = sim.objects.KindOf(ToId(object));
    if (kind && *kind != ObjectKind::Queue && *kind != ObjectKind::SpinLock) {
        sim.objects.AddViolation(std::string("WdfObjectDelete: a driver does not delete its ") +
                                 iddsim::ObjectKindName(*kind));
        return;
    }
    sim.objects.Delete(ToId(object));
}

// Delegates to the object table, which holds each object's context keyed by the ContextTypeInfo
// given at creation (see SpecFor).
PVOID SimWdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) {
    return Sim().objects.Context(ToId(handle), typeInfo, "WdfObjectGetTypedContextWorker");
}

NTSTATUS SimWdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config,
                             PWDF_OBJECT_ATTRIBUTES attributes, WDFQUEUE* queue) {
    HidSimulation::Impl& sim = Sim();
    if (!sim.objects.Check(ToId(device), ObjectKind::Device, "WdfIoQueueCreate"))
        return STATUS_INVALID_HANDLE;
    // DispatchType must lie strictly between Invalid and Max.
    if (!config || config->Size != sizeof(WDF_IO_QUEUE_CONFIG) ||
        config->DispatchType <= WdfIoQueueDispatchInvalid ||
        config->DispatchType >= WdfIoQueueDispatchMax) {
        sim.objects.AddViolation("WdfIoQueueCreate: queue config not initialised");
        return STATUS_INVALID_PARAMETER;
    }
    // A manual queue needs no callback, because requests leave it only through RetrieveNextRequest
    // or cancellation.
    if (config->DispatchType != WdfIoQueueDispatchManual && !config->EvtIoDeviceControl) {
        sim.objects.AddViolation(
            "WdfIoQueueCreate: a dispatching queue without a request callback");
        return STATUS_INVALID_PARAMETER;
    }
    if (std::optional<NTSTATUS> failure = sim.Intercept(HidCall::WdfIoQueueCreate)) return *failure;
    const ObjectId id =
        sim.objects.Create(sim.SpecFor(ObjectKind::Queue, ToId(device), attributes));
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        // A second default queue is flagged, but it is still created and becomes the default.
        if (config->DefaultQueue && sim.defaultQueue) {
            sim.objects.AddViolation("WdfIoQueueCreate: a second default queue");
        }
        QueueState& state = sim.queues[id];
        state.dispatch = config->DispatchType;
        state.isDefault = config->DefaultQueue;
        state.deviceControl = config->EvtIoDeviceControl;
        state.device = ToId(device);
        if (config->DefaultQueue) sim.defaultQueue = id;
    }
    if (queue) *queue = ToHandle<WDFQUEUE>(id);
    std::string detail =
        std::string("WdfIoQueueCreate ") + (config->DefaultQueue ? "default " : "") +
        DispatchName(config->DispatchType) + ", power " + TriStateName(config->PowerManaged);
    // A NumberOfPresentedRequests of (ULONG)-1 is logged as unlimited. The value is only logged;
    // Present does not read it.
    if (config->DispatchType == WdfIoQueueDispatchParallel) {
        const ULONG presented = config->Settings.Parallel.NumberOfPresentedRequests;
        detail += presented == static_cast<ULONG>(-1) ? ", presented unlimited"
                                                      : ", presented " + std::to_string(presented);
    }
    sim.Record(SimEventKind::FrameworkCall, detail, STATUS_SUCCESS, id);
    return STATUS_SUCCESS;
}

WDFDEVICE SimWdfIoQueueGetDevice(WDFQUEUE queue) {
    HidSimulation::Impl& sim = Sim();
    if (!sim.objects.Check(ToId(queue), ObjectKind::Queue, "WdfIoQueueGetDevice")) return nullptr;
    // The queue's parent is the device it was created on, since SpecFor was given ToId(device).
    return ToHandle<WDFDEVICE>(sim.objects.Parent(ToId(queue)));
}

NTSTATUS SimWdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request) {
    HidSimulation::Impl& sim = Sim();
    if (!sim.objects.Check(ToId(queue), ObjectKind::Queue, "WdfIoQueueRetrieveNextRequest")) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> lock(sim.mutex);
    // The handle passed Check, and SimWdfIoQueueCreate registers every queue it creates in queues.
    QueueState& state = sim.queues[ToId(queue)];
    if (state.dispatch != WdfIoQueueDispatchManual) {
        sim.objects.AddViolation("WdfIoQueueRetrieveNextRequest: not a manual queue");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (state.parked.empty()) return STATUS_NO_MORE_ENTRIES;
    const ObjectId id = state.parked.front();
    state.parked.pop_front();
    // Clearing parkedIn hands the request to the driver: Cancel no longer applies to it, and
    // RemoveDevice would count it as held.
    sim.requests.at(id).parkedIn = 0;
    if (request) *request = ToHandle<WDFREQUEST>(id);
    return STATUS_SUCCESS;
}

NTSTATUS SimWdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE queue) {
    HidSimulation::Impl& sim = Sim();
    if (!sim.objects.Check(ToId(request), ObjectKind::Request, "WdfRequestForwardToIoQueue") ||
        !sim.objects.Check(ToId(queue), ObjectKind::Queue, "WdfRequestForwardToIoQueue")) {
        return STATUS_INVALID_HANDLE;
    }
    // Failures are injected only after both handles pass their checks.
    if (std::optional<NTSTATUS> failure = sim.Intercept(HidCall::WdfRequestForwardToIoQueue))
        return *failure;
    std::lock_guard<std::mutex> lock(sim.mutex);
    RequestState* state = sim.FindRequest(ToId(request), "WdfRequestForwardToIoQueue");
    if (!state) return STATUS_INVALID_HANDLE;
    QueueState& target = sim.queues[ToId(queue)];
    if (target.dispatch != WdfIoQueueDispatchManual) {
        // Only manual queues park requests here; forwarding to a dispatching queue is not modelled.
        sim.objects.AddViolation(
            "WdfRequestForwardToIoQueue: the simulation forwards to manual queues only");
        return STATUS_INVALID_PARAMETER;
    }
    // A request already parked cannot be forwarded again.
    if (state->parkedIn) {
        sim.objects.AddViolation("WdfRequestForwardToIoQueue: request " + Hex(ToId(request)) +
                                 " is already queued");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // After removal a forward fails with no violation, and the request stays with the driver to
    // complete.
    if (sim.removed) return STATUS_INVALID_DEVICE_STATE;
    // parkedIn and the queue's deque change together. Finish and RetrieveNextRequest rely on a
    // parked id sitting in exactly the queue that parkedIn names.
    state->parkedIn = ToId(queue);
    target.parked.push_back(ToId(request));
    return STATUS_SUCCESS;
}

void SimWdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    HidSimulation::Impl& sim = Sim();
    // This only records the violation; the request is still completed.
    if (t_spinLocksHeld > 0) {
        sim.objects.AddViolation("WdfRequestComplete: request " + Hex(ToId(request)) +
                                 " completed while a spin lock is held");
    }
    // Finish reports a double completion through FindRequest.
    sim.Finish(ToId(request), status, "WdfRequestComplete");
}

void SimWdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    HidSimulation::Impl& sim = Sim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    if (RequestState* state = sim.FindRequest(ToId(request), "WdfRequestSetInformation")) {
        // information later limits how much of the output buffer Finish returns.
        state->information = information;
    }
}

// Shared by both retrieve functions; output chooses the buffer, the caller name used in
// violations, and the failure to intercept.
NTSTATUS RetrieveMemory(WDFREQUEST request, WDFMEMORY* memory, bool output) {
    HidSimulation::Impl& sim = Sim();
    const char* caller =
        output ? "WdfRequestRetrieveOutputMemory" : "WdfRequestRetrieveInputMemory";
    if (!memory) {
        sim.objects.AddViolation(std::string(caller) + ": no place for the memory handle");
        return STATUS_INVALID_PARAMETER;
    }
    *memory = nullptr;
    const HidCall call =
        output ? HidCall::WdfRequestRetrieveOutputMemory : HidCall::WdfRequestRetrieveInputMemory;
    // The handle was already cleared above, so after an injected failure the driver finds null
    // rather than a stale value.
    if (std::optional<NTSTATUS> failure = sim.Intercept(call)) return *failure;
    std::lock_guard<std::mutex> lock(sim.mutex);
    RequestState* state = sim.FindRequest(ToId(request), caller);
    if (!state) return STATUS_INVALID_HANDLE;
    // As the framework does: a request without that buffer has no memory to hand out.
    if ((output ? state->output : state->input).empty()) return STATUS_BUFFER_TOO_SMALL;
    *memory = ToHandle<WDFMEMORY>(output ? state->outputMemory : state->inputMemory);
    return STATUS_SUCCESS;
}

NTSTATUS SimWdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory) {
    return RetrieveMemory(request, memory, false);
}

NTSTATUS SimWdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory) {
    return RetrieveMemory(request, memory, true);
}

// The memory's bytes; null (and a violation) for a handle that is not live memory. Mutex held.
std::vector<uint8_t>* MemoryBytes(HidSimulation::Impl& sim, WDFMEMORY memory, const char* caller) {
    auto it = sim.memories.find(ToId(memory));
    if (it == sim.memories.end()) {
        sim.objects.AddViolation(std::string(caller) + ": " + Hex(ToId(memory)) +
                                 " is not request memory");
        return nullptr;
    }
    // Resolves the bytes through the owning request, so a request that is gone also counts as a
    // violation.
    RequestState* state = sim.FindRequest(it->second.request, caller);
    if (!state) return nullptr;
    // Output memory aliases the output vector that Finish later moves into the result.
    return it->second.output ? &state->output : &state->input;
}

PVOID SimWdfMemoryGetBuffer(WDFMEMORY memory, size_t* size) {
    HidSimulation::Impl& sim = Sim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    std::vector<uint8_t>* bytes = MemoryBytes(sim, memory, "WdfMemoryGetBuffer");
    if (size) *size = bytes ? bytes->size() : 0;
    // The pointer stays valid only while the request lives, because Finish moves the vector into
    // the result.
    return bytes ? bytes->data() : nullptr;
}

NTSTATUS SimWdfMemoryCopyFromBuffer(WDFMEMORY memory, size_t offset, PVOID buffer, size_t length) {
    HidSimulation::Impl& sim = Sim();
    std::lock_guard<std::mutex> lock(sim.mutex);
    std::vector<uint8_t>* bytes = MemoryBytes(sim, memory, "WdfMemoryCopyFromBuffer");
    if (!bytes) return STATUS_INVALID_HANDLE;
    // offset is tested first so that size - offset cannot wrap. For example, with size 8, offset 6
    // and length 3 the copy fails, since 3 > 2.
    if (!buffer || offset > bytes->size() || length > bytes->size() - offset)
        return STATUS_BUFFER_TOO_SMALL;
    // Writes into the request's buffer, so for output memory these are the bytes the caller gets
    // back.
    std::memcpy(bytes->data() + offset, buffer, length);
    return STATUS_SUCCESS;
}

NTSTATUS SimWdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* spinLock) {
    HidSimulation::Impl& sim = Sim();
    if (std::optional<NTSTATUS> failure = sim.Intercept(HidCall::WdfSpinLockCreate))
        return *failure;
    // The parent comes from attributes->ParentObject; without attributes the lock has none.
    const ObjectId parent = attributes ? ToId(attributes->ParentObject) : 0;
    const ObjectId id = sim.objects.Create(sim.SpecFor(ObjectKind::SpinLock, parent, attributes));
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        // The object is registered in the table first, so FindSpinLock's Check passes before it
        // looks here.
        sim.spinLocks[id] = std::make_shared<SpinLockState>();
    }
    if (spinLock) *spinLock = ToHandle<WDFSPINLOCK>(id);
    // The log tells whether the driver parented the lock to its device.
    sim.Record(SimEventKind::FrameworkCall,
               std::string("WdfSpinLockCreate, parent ") +
                   (parent && parent == sim.device ? "the device" : "other"),
               STATUS_SUCCESS, id);
    return STATUS_SUCCESS;
}

// Returns a shared reference, so the state outlives the map lookup while the caller blocks on it.
std::shared_ptr<SpinLockState> FindSpinLock(HidSimulation::Impl& sim, WDFSPINLOCK spinLock,
                                            const char* caller) {
    if (!sim.objects.Check(ToId(spinLock), ObjectKind::SpinLock, caller)) return nullptr;
    std::lock_guard<std::mutex> lock(sim.mutex);
    auto it = sim.spinLocks.find(ToId(spinLock));
    return it == sim.spinLocks.end() ? nullptr : it->second;
}

void SimWdfSpinLockAcquire(WDFSPINLOCK spinLock) {
    HidSimulation::Impl& sim = Sim();
    std::shared_ptr<SpinLockState> state = FindSpinLock(sim, spinLock, "WdfSpinLockAcquire");
    if (!state) return;
    // The owner is checked before locking, so a repeat acquire on one thread, which std::mutex
    // does not allow, becomes a violation instead.
    if (state->owner.load() == GetCurrentThreadId()) {
        sim.objects.AddViolation("WdfSpinLockAcquire: taken again by the thread that holds it");
        return;
    }
    state->mutex.lock();
    // owner is set after lock(), so it always names the thread that really holds the lock.
    state->owner.store(GetCurrentThreadId());
    // Counted per thread, so Complete and Present can tell whether this thread holds any lock.
    ++t_spinLocksHeld;
}

void SimWdfSpinLockRelease(WDFSPINLOCK spinLock) {
    HidSimulation::Impl& sim = Sim();
    std::shared_ptr<SpinLockState> state = FindSpinLock(sim, spinLock, "WdfSpinLockRelease");
    if (!state) return;
    // A release from a thread that does not own the lock is refused before std::mutex would be
    // unlocked by a non-owner.
    if (state->owner.load() != GetCurrentThreadId()) {
        sim.objects.AddViolation("WdfSpinLockRelease: released by a thread that does not hold it");
        return;
    }
    // owner is cleared before the unlock, so the next thread to acquire never sees the old owner.
    state->owner.store(0);
    --t_spinLocksHeld;
    state->mutex.unlock();
}

// The table the driver receives at entry. table{} zeroes every member not assigned here.
const FrameworkFunctions kFramework = [] {
    FrameworkFunctions table{};
    table.Size = sizeof(FrameworkFunctions);
    table.pfnWdfDriverCreate = SimWdfDriverCreate;
    table.pfnWdfDeviceCreate = SimWdfDeviceCreate;
    table.pfnWdfObjectDelete = SimWdfObjectDelete;
    table.pfnWdfObjectGetTypedContextWorker = SimWdfObjectGetTypedContextWorker;
    table.pfnWdfFdoInitSetFilter = SimWdfFdoInitSetFilter;
    table.pfnWdfIoQueueCreate = SimWdfIoQueueCreate;
    table.pfnWdfIoQueueGetDevice = SimWdfIoQueueGetDevice;
    table.pfnWdfIoQueueRetrieveNextRequest = SimWdfIoQueueRetrieveNextRequest;
    table.pfnWdfRequestForwardToIoQueue = SimWdfRequestForwardToIoQueue;
    table.pfnWdfRequestComplete = SimWdfRequestComplete;
    table.pfnWdfRequestSetInformation = SimWdfRequestSetInformation;
    table.pfnWdfRequestRetrieveInputMemory = SimWdfRequestRetrieveInputMemory;
    table.pfnWdfRequestRetrieveOutputMemory = SimWdfRequestRetrieveOutputMemory;
    table.pfnWdfMemoryGetBuffer = SimWdfMemoryGetBuffer;
    table.pfnWdfMemoryCopyFromBuffer = SimWdfMemoryCopyFromBuffer;
    table.pfnWdfSpinLockCreate = SimWdfSpinLockCreate;
    table.pfnWdfSpinLockAcquire = SimWdfSpinLockAcquire;
    table.pfnWdfSpinLockRelease = SimWdfSpinLockRelease;
    return table;
}();

} // namespace

// ---- The simulation's own side ----------------------------------------------------------------

HidSimulation::Impl::Impl(unsigned dispatchThreads) {
    // There is at least one dispatch thread, even when 0 is asked for.
    for (unsigned i = 0; i < std::max(1u, dispatchThreads); ++i) {
        dispatch.push_back(std::make_unique<SimWorkQueue>());
    }
}

// Pops the next queued failure for the call. For example, after FailCall(WdfIoQueueCreate, s, 2)
// the next two creates return s and the third goes ahead.
std::optional<NTSTATUS> HidSimulation::Impl::Intercept(HidCall call) {
    std::lock_guard<std::mutex> lock(mutex);
    std::deque<NTSTATUS>& queued = failures[static_cast<size_t>(call)];
    if (queued.empty()) return std::nullopt;
    const NTSTATUS status = queued.front();
    queued.pop_front();
    return status;
}

// The context is keyed by the ContextTypeInfo pointer and sized by its ContextSize.
ObjectSpec HidSimulation::Impl::SpecFor(ObjectKind kind, ObjectId parent,
                                        const WDF_OBJECT_ATTRIBUTES* attributes) {
    ObjectSpec spec;
    spec.kind = kind;
    spec.parent = parent;
    if (attributes && attributes->ContextTypeInfo) {
        spec.contextKey = attributes->ContextTypeInfo;
        spec.contextSize = attributes->ContextTypeInfo->ContextSize;
    }
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = attributes ? attributes->EvtCleanupCallback : nullptr;
    // Runs the driver's EvtCleanupCallback first, then logs a cleanup event. Drivers and devices
    // are always logged; other objects only when they had a callback. The lambda captures this, so
    // it must not run after Impl is gone.
    spec.cleanup = [this, kind, cleanup](ObjectId id) {
        if (cleanup) cleanup(ToHandle<WDFOBJECT>(id));
        if (kind == ObjectKind::Driver || kind == ObjectKind::Device || cleanup) {
            Record(SimEventKind::ObjectCleanup, iddsim::ObjectKindName(kind), 0, id);
        }
    };
    return spec;
}

// Reports any id missing from requests as already completed. This is how double completion and use
// after completion are caught.
RequestState* HidSimulation::Impl::FindRequest(ObjectId id, const char* caller) {
    auto it = requests.find(id);
    if (it == requests.end()) {
        objects.AddViolation(std::string(caller) + ": request " + Hex(id) +
                             " has already been completed");
        return nullptr;
    }
    return &it->second;
}

bool HidSimulation::Impl::Finish(ObjectId id, NTSTATUS status, const char* who, bool onlyIfParked) {
    RequestState finished;
    ObjectId memoryIn = 0, memoryOut = 0;
    uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // For a cancellation, a request that is missing or with the driver returns false quietly,
        // without the violation FindRequest would add.
        if (onlyIfParked) {
            auto it = requests.find(id);
            if (it == requests.end() || !it->second.parkedIn) return false;
        }
        RequestState* state = FindRequest(id, who);
        if (!state) return false;
        if (state->parkedIn) {
            // Only the framework ends a request that sits in a queue (by cancelling it).
            if (std::strcmp(who, "WdfRequestComplete") == 0) {
                objects.AddViolation("WdfRequestComplete: request " + Hex(id) +
                                     " is still in a queue");
            }
            std::deque<ObjectId>& parked = queues[state->parkedIn].parked;
            // parkedIn always names the queue that holds the id, so find reaches it here.
            parked.erase(std::find(parked.begin(), parked.end(), id));
        }
        // The state is moved out and erased under the mutex, so a second Finish for the same id
        // finds no request.
        finished = std::move(*state);
        requests.erase(id);
        memoryIn = finished.inputMemory;
        memoryOut = finished.outputMemory;
        // The memory entries go with the request, so later uses of its memory handles are
        // violations.
        memories.erase(memoryIn);
        memories.erase(memoryOut);
        sequence = ++completions;
    }
    IoctlResult result;
    result.status = status;
    result.information = finished.information;
    result.sequence = sequence;
    result.output = std::move(finished.output);
    // The output is cut to information. For example, a 64-byte buffer with information 5 returns 5
    // bytes; information larger than the buffer leaves it whole.
    if (result.information < result.output.size()) result.output.resize(result.information);
    char detail[64];
    std::snprintf(detail, sizeof detail, "ioctl 0x%lx, %s",
                  static_cast<unsigned long>(finished.code), who);
    Record(SimEventKind::RequestCompleted, detail, status, id,
           static_cast<uint32_t>(result.output.size()));
    objects.Delete(id);
    std::unique_lock<std::mutex> turn(handOverMutex);
    // Waits until every lower-numbered result is handed over. If completions 3 and 4 race, 4
    // blocks until 3 sets its promise, so EndedRequests never counts a result that is not ready.
    handedOver.wait(turn, [&] { return lastHandedOver == sequence - 1; });
    finished.promise.set_value(std::move(result));
    lastHandedOver = sequence;
    turn.unlock();
    handedOver.notify_all();
    return true;
}

// Copies what the callback needs under the mutex, then calls the driver without it, so the driver
// can call framework functions that take the mutex.
void HidSimulation::Impl::Present(ObjectId queue, ObjectId request) {
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL callback = nullptr;
    size_t outputLength = 0, inputLength = 0;
    ULONG code = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = queues[queue].deviceControl;
        const RequestState& state = requests.at(request);
        outputLength = state.output.size();
        inputLength = state.input.size();
        code = state.code;
    }
    // EvtIoDeviceControl takes the output length before the input length.
    callback(ToHandle<WDFQUEUE>(queue), ToHandle<WDFREQUEST>(request), outputLength, inputLength,
             code);
    // The per-thread count is reset after flagging, so one leak is not reported again for the next
    // request on this thread.
    if (t_spinLocksHeld != 0) {
        objects.AddViolation("EvtIoDeviceControl returned holding a spin lock");
        t_spinLocksHeld = 0;
    }
}

HidSimulation::HidSimulation(unsigned dispatchThreads)
    : impl_(std::make_unique<Impl>(dispatchThreads)) {
    Impl* expected = nullptr;
    // A second live simulation traps, because the framework functions can reach only the one in
    // g_current.
    if (!g_current.compare_exchange_strong(expected, impl_.get()))
        __builtin_trap(); // one at a time
}

HidSimulation::~HidSimulation() {
    bool deviceLive = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        deviceLive = impl_->device != 0 && !impl_->removed;
    }
    // Removes the device only if it was created and not yet removed, so held requests end and no
    // caller's future is left waiting.
    if (deviceLive) RemoveDevice();
    // Clearing dispatch joins those threads before pnp and the rest of Impl go.
    impl_->dispatch.clear();
    impl_->pnp.WaitIdle();
    impl_.reset();
    // Cleared last, after which a new simulation can be constructed.
    g_current.store(nullptr, std::memory_order_release);
}

NTSTATUS HidSimulation::LoadDriver(PFN_FX_DRIVER_ENTRY_UM entry) {
    // Runs the entry on the caller's thread with the simulated table; the other three arguments
    // are null.
    const NTSTATUS status =
        entry(const_cast<FrameworkFunctions*>(&kFramework), nullptr, nullptr, nullptr);
    impl_->Record(SimEventKind::DriverEntry, "DriverEntry", status);
    return status;
}

NTSTATUS HidSimulation::AddDevice() {
    Impl& sim = *impl_;
    std::promise<NTSTATUS> done;
    // The lambda captures locals by reference; this thread blocks on done until the lambda has set
    // it.
    sim.pnp.Post([&] {
        PFN_WDF_DRIVER_DEVICE_ADD deviceAdd;
        ObjectId driver;
        {
            std::lock_guard<std::mutex> lock(sim.mutex);
            deviceAdd = sim.deviceAdd;
            driver = sim.driver;
        }
        if (!deviceAdd) {
            sim.objects.AddViolation("AddDevice: the driver created no driver object");
            done.set_value(STATUS_INVALID_DEVICE_STATE);
            return;
        }
        // init lives on the PnP thread's stack while the device add runs, and the driver sees its
        // address as the init pointer.
        DeviceInitRecord init;
        const NTSTATUS status =
            deviceAdd(ToHandle<WDFDRIVER>(driver), reinterpret_cast<PWDFDEVICE_INIT>(&init));
        sim.Record(SimEventKind::FrameworkCall, "EvtDriverDeviceAdd", status);
        // A device add that succeeds without calling WdfDeviceCreate is flagged; its status is
        // still returned.
        if (status >= 0 && !init.consumed)
            sim.objects.AddViolation("EvtDriverDeviceAdd: succeeded without a device");
        if (status < 0) {
            // The framework deletes what a failed device add left behind.
            ObjectId device;
            {
                std::lock_guard<std::mutex> lock(sim.mutex);
                device = sim.device;
                sim.device = 0;
                // Clearing defaultQueue makes SendIoctl refuse requests until a later device add
                // succeeds.
                sim.defaultQueue = 0;
            }
            if (device) sim.objects.Delete(device);
        }
        done.set_value(status);
    });
    return done.get_future().get();
}

void HidSimulation::RemoveDevice() {
    Impl& sim = *impl_;
    std::promise<void> done;
    sim.pnp.Post([&] {
        // Requests already handed to a dispatch thread reach the driver first, as they would.
        for (auto& queue : sim.dispatch) queue->WaitIdle();
        std::vector<ObjectId> parked, held;
        ObjectId device;
        {
            std::lock_guard<std::mutex> lock(sim.mutex);
            // removed is set in the same locked section as the snapshot, so no later forward can
            // park a request the snapshot misses.
            sim.removed = true;
            for (const auto& [id, request] : sim.requests)
                (request.parkedIn ? parked : held).push_back(id);
            device = sim.device;
        }
        // Finish takes the mutex itself, so it is called outside the locked section.
        for (ObjectId id : parked) sim.Finish(id, STATUS_CANCELLED, "cancelled at removal");
        for (ObjectId id : held) {
            sim.objects.AddViolation("RemoveDevice: request " + Hex(id) + " was never completed");
            sim.Finish(id, STATUS_CANCELLED, "abandoned at removal");
        }
        // The device object is deleted only after every request has ended.
        if (device) sim.objects.Delete(device);
        sim.Record(SimEventKind::FrameworkCall, "device removed");
        done.set_value();
    });
    done.get_future().get();
}

SentIoctl HidSimulation::SendIoctl(ULONG code, std::vector<uint8_t> input, size_t outputSize) {
    Impl& sim = *impl_;
    SentIoctl sent;
    ObjectId queue = 0, device = 0;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        // Before a default queue exists, or after removal, the request is refused at once. Its
        // future is ready with STATUS_INVALID_DEVICE_STATE, request stays 0, sequence is 0, and no
        // completion number is used.
        queue = sim.removed ? 0 : sim.defaultQueue;
        device = sim.device;
    }
    if (!queue) {
        std::promise<IoctlResult> refused;
        refused.set_value(IoctlResult{STATUS_INVALID_DEVICE_STATE, 0, {}});
        sent.result = refused.get_future().share();
        return sent;
    }
    // The request is parented to the device, and both memories to the request.
    const ObjectId id =
        sim.objects.Create(ObjectSpec{ObjectKind::Request, device, nullptr, 0, nullptr});
    const ObjectId inputMemory =
        sim.objects.Create(ObjectSpec{ObjectKind::Memory, id, nullptr, 0, nullptr});
    const ObjectId outputMemory =
        sim.objects.Create(ObjectSpec{ObjectKind::Memory, id, nullptr, 0, nullptr});
    unsigned thread;
    {
        std::lock_guard<std::mutex> lock(sim.mutex);
        RequestState& state = sim.requests[id];
        state.code = code;
        state.input = std::move(input);
        // The output is zero-filled to outputSize. With outputSize 0, RetrieveOutputMemory returns
        // STATUS_BUFFER_TOO_SMALL.
        state.output.assign(outputSize, 0);
        state.inputMemory = inputMemory;
        state.outputMemory = outputMemory;
        // The future is taken before Post, so it exists before any thread can complete the
        // request.
        sent.result = state.promise.get_future().share();
        sim.memories[inputMemory] = MemoryState{id, false};
        sim.memories[outputMemory] = MemoryState{id, true};
        // With 4 threads, successive requests go to threads 0, 1, 2, 3, 0 and so on.
        thread = sim.nextDispatch++ % sim.dispatch.size();
    }
    sent.request = id;
    // Captures sim by reference; the destructor joins the dispatch threads before Impl goes.
    sim.dispatch[thread]->Post([&sim, queue, id] { sim.Present(queue, id); });
    return sent;
}

bool HidSimulation::Cancel(uint64_t request) {
    // Uses onlyIfParked, so a request that the driver holds, or one that has already ended,
    // returns false with no violation.
    return impl_->Finish(request, STATUS_CANCELLED, "cancelled", true);
}

size_t HidSimulation::ParkedRequests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    size_t parked = 0;
    // Sums over all queues; only manual queues ever park requests.
    for (const auto& [id, queue] : impl_->queues) parked += queue.parked.size();
    return parked;
}

uint64_t HidSimulation::EndedRequests() const {
    std::lock_guard<std::mutex> lock(impl_->handOverMutex);
    // Read under handOverMutex, so it counts only results whose promises are set.
    return impl_->lastHandedOver;
}

void HidSimulation::WaitForEndedRequestsBeyond(uint64_t count) const {
    std::unique_lock<std::mutex> lock(impl_->handOverMutex);
    // Wakes when any later result is handed over. For example, called with 3, it returns once the
    // fourth request ends.
    impl_->handedOver.wait(lock, [&] { return impl_->lastHandedOver > count; });
}

void HidSimulation::WaitIdle() {
    // Does not wait for the PnP thread or for requests parked in manual queues.
    for (auto& queue : impl_->dispatch) queue->WaitIdle();
}

void HidSimulation::FailCall(HidCall call, NTSTATUS status, int times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Appends, so failures queued earlier fire first; a times of 0 or less queues nothing.
    for (int i = 0; i < times; ++i) impl_->failures[static_cast<size_t>(call)].push_back(status);
}

iddsim::SimEventLog& HidSimulation::Events() {
    return impl_->events;
}

std::vector<std::string> HidSimulation::Violations() const {
    return impl_->objects.Violations();
}

} // namespace quillspring::hidsim
