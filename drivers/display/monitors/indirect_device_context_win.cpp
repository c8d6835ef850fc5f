/*
 * Owns one IddCx adapter and up to SlotTable::kSlotCount virtual monitors, one per connected
 * client socket. InitAdapter creates the adapter; FinishInit, given the result of its asynchronous
 * init, starts one worker thread and the listener. Socket and connection callbacks only record
 * work in table_ under lock_ and wake the worker. The worker takes that work and runs departures,
 * arrivals and mode re-cycles, making the IddCx monitor calls without lock_. objects_ holds each
 * slot's connection, monitor and monitor context; it and table_ are read and changed with lock_
 * held.
 */
#include "drivers/display/monitors/indirect_device_context_win.h"

#include <utility>

#include "drivers/display/driver/context_wrappers_win.h"
#include "drivers/display/driver/driver_log.h"
#include "drivers/display/monitors/indirect_monitor_context_win.h"
#include "drivers/display/stream/client_connection.h"

namespace quillspring {
namespace {

// Names reported in the adapter's endpoint diagnostics in InitAdapter.
const wchar_t kFriendlyName[] = L"QuillSpring Virtual Display";
const wchar_t kModelName[] = L"QuillSpring USB Display";
const wchar_t kManufacturerName[] = L"QuillSpring";

// Copies the three leading fields directly and the eight Data4 bytes one by one into the Windows
// GUID layout.
GUID ToWinGuid(const Guid& g) {
    GUID out{g.data1, g.data2, g.data3, {}};
    std::copy(g.data4.begin(), g.data4.end(), std::begin(out.Data4));
    return out;
}

} // namespace

// Only stores the device and clock; the adapter, worker and listener start later, in InitAdapter
// and FinishInit.
IndirectDeviceContext::IndirectDeviceContext(WDFDEVICE device, DriverClock clock)
    : device_(device), clock_(std::move(clock)) {}

IndirectDeviceContext::~IndirectDeviceContext() {
    // No new connection while the slots go, then no worker, then no connection.
    listener_.Stop();
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
    }
    workChanged_.notify_all();
    // stopping_ is set under lock_ before the notify, so the worker returns at its next check
    // instead of taking more work.
    if (worker_.joinable()) worker_.join();
    std::vector<std::shared_ptr<ClientConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Connections are gathered under lock_ and closed after it is released; the disconnect
        // callback set in OnClientConnected takes lock_ itself.
        for (uint32_t slot : table_.ReleaseAll()) {
            if (objects_[slot].connection) connections.push_back(objects_[slot].connection);
        }
        objects_ = {};
    }
    for (const auto& connection : connections) connection->Close();
}

void IndirectDeviceContext::InitAdapter() {
    // A second call keeps the first adapter.
    if (adapter_) return;

    IDDCX_ENDPOINT_VERSION version{};
    version.Size = sizeof version;
    version.MajorVer = 1;
    IDDCX_ADAPTER_CAPS caps{};
    caps.Size = sizeof caps;
    caps.Flags = IDDCX_ADAPTER_FLAGS_NONE;
    // The adapter advertises exactly as many monitors as the slot table has slots.
    caps.MaxMonitorsSupported = SlotTable::kSlotCount;
    caps.EndPointDiagnostics.Size = sizeof caps.EndPointDiagnostics;
    caps.EndPointDiagnostics.TransmissionType = IDDCX_TRANSMISSION_TYPE_WIRED_OTHER;
    caps.EndPointDiagnostics.pEndPointFriendlyName = kFriendlyName;
    caps.EndPointDiagnostics.pEndPointModelName = kModelName;
    caps.EndPointDiagnostics.pEndPointManufacturerName = kManufacturerName;
    caps.EndPointDiagnostics.pHardwareVersion = &version;
    caps.EndPointDiagnostics.pFirmwareVersion = &version;
    caps.EndPointDiagnostics.GammaSupport = IDDCX_FEATURE_IMPLEMENTATION_NONE;

    WDF_OBJECT_ATTRIBUTES attributes;
    // The adapter's context holds a pointer back to this object, set right after a successful
    // init.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectAdapterContextLink);
    const IDARG_IN_ADAPTER_INIT in{device_, &caps, &attributes};
    IDARG_OUT_ADAPTER_INIT out{};
    // A failure leaves the driver loaded and idle.
    if (!NT_SUCCESS(IddCxAdapterInitAsync(&in, &out))) return;
    adapter_ = out.AdapterObject;
    WdfObjectGet_IndirectAdapterContextLink(adapter_)->context = this;
}

void IndirectDeviceContext::FinishInit(NTSTATUS initStatus) {
    // A failed init or a worker already running returns, so a second call never starts a second
    // thread or listener.
    if (!NT_SUCCESS(initStatus) || worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Container IDs are assigned before the listener starts, since OnClientConnected hands the
        // slot's ID to the client.
        table_.AssignContainerIds();
    }
    worker_ = std::thread([this] { SlotWorkerLoop(); });
    // A listener that cannot start has logged why; the adapter stays without monitors.
    (void)listener_.Start([this](SocketHandle socket) { OnClientConnected(socket); },
                          DeviceListenerPort(), kDeviceListenerBacklog);
}

void IndirectDeviceContext::OnClientConnected(SocketHandle socket) {
    // The connection is built before lock_ is taken; the ID and the slot are then taken together
    // under it, so two sockets never share an ID.
    std::shared_ptr<ClientConnection> connection = CreateClientConnection(socket);
    std::unique_lock<std::mutex> lock(lock_);
    const ConnectionId id = nextConnection_++;
    const std::optional<uint32_t> slot = table_.Connect(id, clock_.tickMs());
    if (!slot) {
        DriverLog(
            "[quillspring] OnClientConnected: at absolute IddCx pool ceiling (%u displays) -> "
            "cannot plug in another display\n",
            SlotTable::kSlotCount);
        // lock_ is released before Close, here and below, so socket teardown never runs under it.
        lock.unlock();
        connection->Close();
        return;
    }
    const uint32_t s = *slot;
    // Both callbacks carry the slot and the connection ID, so table_ is told which connection an
    // event came from even after the slot is reused.
    connection->SetDisconnectedCallback([this, s, id] { OnClientDeparted(s, id); });
    connection->SetClientModeCallback([this, s, id](uint32_t w, uint32_t h, uint32_t hz) {
        OnClientMode(s, id, {w, h, hz});
    });
    connection->SetDisplayId(table_.Slot(s).containerId);
    // A connection that fails to start gives its slot back at once.
    if (!connection->Start()) {
        table_.Release(s);
        lock.unlock();
        connection->Close();
        return;
    }
    // The slot is in use but has no monitor yet; the worker plugs it in when table_ hands out the
    // arrival.
    objects_[s].connection = connection;
    workPending_ = true;
    workChanged_.notify_all();

    const uint32_t active = table_.ActiveCount();
    DriverLog("[quillspring] client connected -> display slot %u, arrival waits for its mode "
              "(%u/%u active)\n",
              s, active, SlotTable::kSlotCount);
    // Only logs: the connection is kept however many displays are active.
    if (active >= kAdvisoryThreshold) {
        DriverLog(
            "[quillspring] ADVISORY: %u displays active (>= %u) -- many simultaneous displays may "
            "degrade latency/throughput; not blocking\n",
            active, kAdvisoryThreshold);
    }
    // lock_ is still held, so every connection gets a count that includes this one.
    BroadcastActiveDisplays();
}

void IndirectDeviceContext::OnClientMode(uint32_t slot, ConnectionId connection,
                                         const DisplayMode& mode) {
    ClientModeOutcome outcome;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Only DesiredChanged and RecycleQueued update the monitor context's desired mode;
        // Deferred leaves the mode with table_ until the monitor is up.
        outcome = table_.OnClientMode(slot, connection, mode);
        if (outcome == ClientModeOutcome::DesiredChanged ||
            outcome == ClientModeOutcome::RecycleQueued) {
            objects_[slot].context->SetDesiredMode(mode);
        }
    }
    if (outcome == ClientModeOutcome::Deferred) {
        DriverLog(
            "[quillspring] ClientMode 0x13 %ux%u (%s) -> kept until the monitor is up (slot %u)\n",
            mode.width, mode.height, OrientationName(mode.width, mode.height), slot);
    }
    if (outcome == ClientModeOutcome::RecycleQueued) LogRecycleQueued(slot, mode);
    // Only queued work needs the worker; other outcomes finish here.
    if (outcome == ClientModeOutcome::ArrivalQueued || outcome == ClientModeOutcome::RecycleQueued)
        WakeWorker();
}

void IndirectDeviceContext::OnClientDeparted(uint32_t slot, ConnectionId connection) {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Departure is only queued; UnplugSlot on the worker does the teardown.
        table_.QueueDeparture(slot, connection);
    }
    WakeWorker();
}

void IndirectDeviceContext::WakeWorker() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Setting the flag under lock_ means a worker between its check and its wait cannot miss
        // the wake.
        workPending_ = true;
    }
    workChanged_.notify_all();
}

void IndirectDeviceContext::LogRecycleQueued(uint32_t slot, const DisplayMode& mode) {
    DriverLog("[quillspring] ClientMode 0x13 %ux%u (%s) -> re-cycle queued (slot %u)\n", mode.width,
              mode.height, OrientationName(mode.width, mode.height), slot);
}

void IndirectDeviceContext::SlotWorkerLoop() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        const auto ready = [this] { return stopping_ || workPending_; };
        // When table_ reports a deadline the wait is bounded, so timed work runs even without a
        // wake; otherwise it waits for a wake or stop.
        if (const std::optional<uint64_t> wait = table_.WaitMs(clock_.tickMs())) {
            workChanged_.wait_for(lock, std::chrono::milliseconds(*wait), ready);
        } else {
            workChanged_.wait(lock, ready);
        }
        if (stopping_) return;
        // Cleared before TakeWork, so a wake that comes while the items below run causes one more
        // pass.
        workPending_ = false;
        const SlotWork work = table_.TakeWork(clock_.tickMs());
        lock.unlock();
        // lock_ is released while items run, since each one takes it again; departures go first,
        // then arrivals, then re-cycles.
        for (const SlotWorkItem& item : work.departures) UnplugSlot(item);
        for (const SlotWorkItem& item : work.arrivals) PlugInSlot(item);
        for (const SlotWorkItem& item : work.recycles) RecycleSlot(item);
        lock.lock();
    }
}

void IndirectDeviceContext::PlugInSlot(const SlotWorkItem& item) {
    std::unique_lock<std::mutex> lock(lock_);
    // nullopt means table_ has nothing to plug in for this item.
    const std::optional<PlugInPlan> plan = table_.BeginPlugIn(item);
    if (!plan) return;
    lock.unlock();
    // Creation runs without lock_, so table_ may change meanwhile; MonitorLive in AnnounceMonitor
    // then reports any newer mode.
    const CreatedMonitor created = CreateSlotMonitor(item.slot, plan->edid, plan->containerId);
    lock.lock();
    if (!created.monitor) {
        DriverLog(
            "[quillspring] arrival: monitor create FAILED -> slot freed, connection dropped\n");
        DropSlot(lock, item.slot, nullptr);
        return;
    }
    const std::optional<MonitorReady> ready = AnnounceMonitor(item.slot, created, plan->mode);
    if (!ready) {
        DropSlot(lock, item.slot, created.monitor);
        return;
    }
    const DisplayMode& m = plan->mode;
    // A zero width or height means the slot was plugged in without a mode from the client.
    DriverLog("[quillspring] display slot %u plugged in for %ux%u@%u (%s, edid serial %08x)\n",
              item.slot, m.width, m.height, m.refreshHz,
              m.width != 0 && m.height != 0 ? "client mode" : "no announce, timed out",
              plan->serial);
    // A newer mode came in while the monitor was being announced; setting workPending_ under lock_
    // makes the worker loop run again.
    if (ready->recycleQueued) {
        workPending_ = true;
        lock.unlock();
        LogRecycleQueued(item.slot, ready->desired);
    }
}

void IndirectDeviceContext::UnplugSlot(const SlotWorkItem& item) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!table_.Unplug(item)) return;
    // The slot's objects are taken out under lock_, so later work sees it empty, and the context
    // drops the connection before either is torn down.
    SlotObjects taken = std::exchange(objects_[item.slot], {});
    if (taken.context) taken.context->SetConnection(nullptr);
    BroadcastActiveDisplays();
    lock.unlock();

    if (taken.connection) taken.connection->Close();
    if (taken.monitor) {
        // The swap chain is released before IddCxMonitorDeparture.
        taken.context->ReleaseSwapChain();
        const NTSTATUS status = IddCxMonitorDeparture(taken.monitor);
        if (!NT_SUCCESS(status)) {
            DriverLog("[quillspring] departure: IddCxMonitorDeparture FAILED 0x%08lx (slot %u)\n",
                      static_cast<unsigned long>(status), item.slot);
        }
    }
    DriverLog("[quillspring] client disconnected -> display slot %u unplugged\n", item.slot);
}

void IndirectDeviceContext::RecycleSlot(const SlotWorkItem& item) {
    std::unique_lock<std::mutex> lock(lock_);
    SlotObjects& slot = objects_[item.slot];
    // With no context the committed mode counts as 0x0.
    const CommittedMode committed = slot.context ? slot.context->Committed() : CommittedMode{};
    const RecycleDecision d = table_.BeginRecycle(item, committed.width, committed.height);
    const DisplayMode& want = d.desired;
    // NotLive and Idempotent leave the monitor as it is; Idempotent means the desired size already
    // equals the committed one.
    if (d.kind == RecycleDecision::Kind::NotLive) {
        DriverLog("[quillspring] re-cycle slot %u SKIPPED: slot not live (used=%d conn=%d "
                  "monitor=%d ctx=%d)\n",
                  item.slot, d.used, d.hasConnection, d.hasMonitor, d.hasMonitor);
        return;
    }
    if (d.kind == RecycleDecision::Kind::Idempotent) {
        DriverLog("[quillspring] re-cycle slot %u SKIPPED idempotent: desired %ux%u (%s) == "
                  "committed %ux%u (%s)\n",
                  item.slot, want.width, want.height, OrientationName(want.width, want.height),
                  committed.width, committed.height,
                  OrientationName(committed.width, committed.height));
        return;
    }
    // A re-cycle replaces the monitor rather than changing its mode: the old one departs and a new
    // one is created from d.edid. Both old pointers are moved out under lock_ first.
    const IDDCX_MONITOR oldMonitor = std::exchange(slot.monitor, nullptr);
    const std::shared_ptr<IndirectMonitorContext> oldContext = std::move(slot.context);
    oldContext->SetConnection(nullptr);
    lock.unlock();

    oldContext->ReleaseSwapChain();
    const NTSTATUS departed = IddCxMonitorDeparture(oldMonitor);
    if (!NT_SUCCESS(departed)) {
        DriverLog("[quillspring] departure: IddCxMonitorDeparture FAILED 0x%08lx (slot %u)\n",
                  static_cast<unsigned long>(departed), item.slot);
    }
    // The new monitor is created before lock_ is taken again, as in PlugInSlot.
    const CreatedMonitor created = CreateSlotMonitor(item.slot, d.edid, d.containerId);
    lock.lock();
    if (!created.monitor) {
        DriverLog("[quillspring] re-cycle: fresh monitor create FAILED -> slot freed, connection "
                  "dropped\n");
        DropSlot(lock, item.slot, nullptr);
        return;
    }
    // Announced with the desired mode from BeginRecycle; MonitorLive may hand back a newer one.
    const std::optional<MonitorReady> ready = AnnounceMonitor(item.slot, created, want);
    if (!ready) {
        DropSlot(lock, item.slot, created.monitor);
        return;
    }
    DriverLog("[quillspring] ClientMode 0x13 -> re-cycle slot %u to %s %ux%u (was committed %ux%u, "
              "edid serial "
              "%08x)\n",
              item.slot, OrientationName(want.width, want.height), want.width, want.height,
              committed.width, committed.height, d.serial);
    if (ready->recycleQueued) {
        workPending_ = true;
        lock.unlock();
        LogRecycleQueued(item.slot, ready->desired);
    }
}

std::optional<MonitorReady> IndirectDeviceContext::AnnounceMonitor(uint32_t slot,
                                                                   const CreatedMonitor& created,
                                                                   const DisplayMode& desired) {
    // Called with lock_ held; the objects are stored and the context gets its mode and connection
    // before IddCxMonitorArrival.
    SlotObjects& objects = objects_[slot];
    objects.monitor = created.monitor;
    objects.context = created.context;
    created.context->SetDesiredMode(desired);
    created.context->SetConnection(objects.connection);
    IDARG_OUT_MONITORARRIVAL arrival{};
    const NTSTATUS status = IddCxMonitorArrival(created.monitor, &arrival);
    if (!NT_SUCCESS(status)) {
        DriverLog("[quillspring] arrival: IddCxMonitorArrival FAILED 0x%08lx -> slot freed, "
                  "connection dropped\n",
                  static_cast<unsigned long>(status));
        // On failure the slot's objects are reset; the caller then drops the slot and deletes the
        // unannounced monitor.
        created.context->SetConnection(nullptr);
        objects.monitor = nullptr;
        objects.context.reset();
        return std::nullopt;
    }
    const MonitorReady ready = table_.MonitorLive(slot);
    // table_ may hold a newer desired mode than the one passed in, so the context takes the mode
    // MonitorLive returns.
    created.context->SetDesiredMode(ready.desired);
    return ready;
}

// Expects lock_ held and returns with it released. The slot goes back to table_, the other clients
// get the new count, and a monitor that was created but never arrived is deleted through WDF.
void IndirectDeviceContext::DropSlot(std::unique_lock<std::mutex>& lock, uint32_t slot,
                                     IDDCX_MONITOR unannounced) {
    const std::shared_ptr<ClientConnection> connection =
        std::exchange(objects_[slot].connection, nullptr);
    table_.Release(slot);
    // The others' count went down by one.
    BroadcastActiveDisplays();
    lock.unlock();
    if (unannounced) WdfObjectDelete(unannounced);
    if (connection) connection->Close();
}

void IndirectDeviceContext::BroadcastActiveDisplays() {
    // Callers hold lock_; the count is narrowed to a byte for SetAdvisoryInfo.
    const auto active = static_cast<uint8_t>(table_.ActiveCount());
    for (const SlotObjects& objects : objects_) {
        if (objects.connection)
            objects.connection->SetAdvisoryInfo(active, kAdvisoryThreshold, kPoolCeiling);
    }
}

IndirectDeviceContext::CreatedMonitor
IndirectDeviceContext::CreateSlotMonitor(uint32_t slot, const Edid& edid, const Guid& containerId) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectMonitorContextWrapper);
    attributes.EvtCleanupCallback = IndirectMonitorContextWrapperCleanup;

    // pData takes a non-const pointer, so the EDID is copied into a local that lives through
    // IddCxMonitorCreate.
    Edid description = edid;
    IDDCX_MONITOR_INFO info{};
    info.Size = sizeof info;
    info.MonitorType = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    // Each slot has its own connector index and its own container ID from the table.
    info.ConnectorIndex = slot;
    info.MonitorDescription.Size = sizeof info.MonitorDescription;
    info.MonitorDescription.Type = IDDCX_MONITOR_DESCRIPTION_TYPE_EDID;
    info.MonitorDescription.DataSize = static_cast<UINT>(description.size());
    info.MonitorDescription.pData = description.data();
    info.MonitorContainerId = ToWinGuid(containerId);

    const IDARG_IN_MONITORCREATE in{&attributes, &info};
    IDARG_OUT_MONITORCREATE out{};
    // A failure returns an empty CreatedMonitor, whose null monitor every caller checks.
    if (!NT_SUCCESS(IddCxMonitorCreate(adapter_, &in, &out))) return {};
    CreatedMonitor created{out.MonitorObject,
                           std::make_shared<IndirectMonitorContext>(out.MonitorObject)};
    // The shared context is attached to the WDF monitor object; the cleanup callback set above
    // runs when that object is deleted.
    AttachMonitorContext(out.MonitorObject, created.context);
    return created;
}

} // namespace quillspring
