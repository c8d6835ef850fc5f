// The simulated framework against a small driver written for these tests.
#include <d3d11.h>
#include <dxgi.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "common/com_ref_win.h"
#include "platform/iddcx/sim_framework.h"

namespace quillspring::iddsim {
namespace {

using namespace std::chrono_literals;

// The context type the test gives monitors in Arrive, so monitor creation goes through SpecFor's
// context path.
struct FakeContext {
    int cleanups;
};
// The WDF macro declares the type info and accessor that WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE
// names in Arrive.
WDF_DECLARE_OBJECT_CONTEXT_TYPE(FakeContext);

// What the test driver does and saw. The framework calls plain functions, so they reach the
// current test's driver through this pointer, set for the test's length.
struct FakeDriver {
    // configBeforeCreate, deleteFirstSwapChain and parseStatus steer the driver; tests set them
    // before Start or before the arrival they affect.
    bool configBeforeCreate = true;
    bool deleteFirstSwapChain = false;
    NTSTATUS parseStatus = STATUS_SUCCESS;

    // Guards the fields below it, since callbacks come on framework threads while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<std::string> calls;
    // The test thread's id, to tell the loader's own call apart from callbacks made on framework
    // threads.
    std::thread::id callerThread;
    std::vector<std::thread::id> callbackThreads;
    WDFDEVICE device = nullptr;
    IDDCX_ADAPTER adapter = nullptr;
    // Set by FakeD0Entry around its adapter-init call; FakeInitFinished copies it into
    // finishedInsideInit, so true would mean the completion ran while IddCxAdapterInitAsync or the
    // sleep after it was still in progress.
    bool insideAdapterInit = false;
    bool finishedInsideInit = false;
    std::vector<IDARG_IN_SETSWAPCHAIN> swapChains;
    std::vector<UINT> parseCapacities;
    int monitorCleanups = 0;

    // Records each call's name together with the calling thread's id, so tests can check both
    // order and thread.
    void Note(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
        callbackThreads.push_back(std::this_thread::get_id());
    }
};
// Set by the fixture's constructor and cleared in its destructor; every callback dereferences it.
FakeDriver* g_fake = nullptr;

// Zeroes the mode first, then fills size, origin, the active size and a 60/1 vertical sync.
void WriteMode(IDDCX_MONITOR_MODE& m, UINT width, UINT height) {
    m = {};
    m.Size = sizeof m;
    m.Origin = IDDCX_MONITOR_MODE_ORIGIN_MONITORDESCRIPTOR;
    m.MonitorVideoSignalInfo.activeSize = {width, height};
    m.MonitorVideoSignalInfo.vSyncFreq = {60, 1};
}

// Answers a two-pass query: with a capacity of 0 it only reports 2 modes; with room it writes
// 1920x1080 and 1280x720 and prefers index 1, which is why the first commit reads 1280x720. A
// failing parseStatus is returned after the count is set, on either pass.
NTSTATUS FakeParse(const IDARG_IN_PARSEMONITORDESCRIPTION* in,
                   IDARG_OUT_PARSEMONITORDESCRIPTION* out) {
    g_fake->Note("ParseMonitorDescription");
    {
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->parseCapacities.push_back(in->MonitorModeBufferInputCount);
    }
    out->MonitorModeBufferOutputCount = 2;
    if (!NT_SUCCESS(g_fake->parseStatus) || in->MonitorModeBufferInputCount == 0)
        return g_fake->parseStatus;
    WriteMode(in->pMonitorModes[0], 1920, 1080);
    WriteMode(in->pMonitorModes[1], 1280, 720);
    out->PreferredMonitorModeIdx = 1;
    return STATUS_SUCCESS;
}

// Reports no target modes, so only the description's modes are offered.
NTSTATUS FakeQueryTargets(IDDCX_MONITOR, const IDARG_IN_QUERYTARGETMODES*,
                          IDARG_OUT_QUERYTARGETMODES* out) {
    g_fake->Note("QueryTargetModes");
    out->TargetModeBufferOutputCount = 0;
    return STATUS_SUCCESS;
}

// Records only the first path's active size, as "CommitModes WxH".
NTSTATUS FakeCommit(IDDCX_ADAPTER, const IDARG_IN_COMMITMODES* in) {
    const auto& s = in->pPaths[0].TargetVideoSignalInfo;
    g_fake->Note("CommitModes " + std::to_string(s.activeSize.cx) + "x" +
                 std::to_string(s.activeSize.cy));
    return STATUS_SUCCESS;
}

// Keeps a copy of each swap-chain argument for the tests to use later; with deleteFirstSwapChain
// it deletes only the first chain, from inside this callback.
NTSTATUS FakeAssign(IDDCX_MONITOR, const IDARG_IN_SETSWAPCHAIN* in) {
    g_fake->Note("AssignSwapChain");
    bool deleteIt;
    {
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->swapChains.push_back(*in);
        deleteIt = g_fake->deleteFirstSwapChain && g_fake->swapChains.size() == 1;
    }
    // The lock is released before this point because Note takes the same mutex.
    if (deleteIt) {
        WdfObjectDelete(in->hSwapChain);
        g_fake->Note("deleted the swap chain");
    }
    return STATUS_SUCCESS;
}

NTSTATUS FakeUnassign(IDDCX_MONITOR) {
    g_fake->Note("UnassignSwapChain");
    return STATUS_SUCCESS;
}

NTSTATUS FakeInitFinished(IDDCX_ADAPTER, const IDARG_IN_ADAPTER_INIT_FINISHED* in) {
    // AdapterInitStatus is printed as a number, so success appears as "AdapterInitFinished 0".
    g_fake->Note("AdapterInitFinished " + std::to_string(in->AdapterInitStatus));
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    g_fake->finishedInsideInit = g_fake->insideAdapterInit;
    return STATUS_SUCCESS;
}

NTSTATUS FakeD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
    g_fake->Note("D0Entry");
    // version and caps live on this stack frame and are in scope for the whole adapter-init call
    // below.
    IDDCX_ENDPOINT_VERSION version{sizeof version, 1, 0, 0, 0};
    IDDCX_ADAPTER_CAPS caps{};
    caps.Size = sizeof caps;
    caps.MaxMonitorsSupported = 2;
    caps.EndPointDiagnostics.Size = sizeof caps.EndPointDiagnostics;
    caps.EndPointDiagnostics.pEndPointFriendlyName = L"Fake";
    caps.EndPointDiagnostics.pEndPointModelName = L"Fake";
    caps.EndPointDiagnostics.pEndPointManufacturerName = L"Fake";
    caps.EndPointDiagnostics.pHardwareVersion = &version;
    caps.EndPointDiagnostics.pFirmwareVersion = &version;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    const IDARG_IN_ADAPTER_INIT in{device, &caps, &attributes};
    IDARG_OUT_ADAPTER_INIT out{};
    {
        std::lock_guard<std::mutex> lock(g_fake->mutex);
        g_fake->insideAdapterInit = true;
    }
    // insideAdapterInit stays true across the call and the 20 ms sleep, so a completion delivered
    // during either sets finishedInsideInit.
    const NTSTATUS status = IddCxAdapterInitAsync(&in, &out);
    // Give a wrongly synchronous completion the chance to show.
    std::this_thread::sleep_for(20ms);
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    g_fake->insideAdapterInit = false;
    // The adapter handle the tests pass to IddCxMonitorCreate comes from here.
    g_fake->adapter = out.AdapterObject;
    return status;
}

NTSTATUS FakeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    g_fake->Note("DeviceAdd");
    WDF_PNPPOWER_EVENT_CALLBACKS power;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
    power.EvtDeviceD0Entry = FakeD0Entry;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &power);
    IDD_CX_CLIENT_CONFIG config;
    IDD_CX_CLIENT_CONFIG_INIT(&config);
    config.EvtIddCxAdapterInitFinished = FakeInitFinished;
    config.EvtIddCxParseMonitorDescription = FakeParse;
    config.EvtIddCxMonitorQueryTargetModes = FakeQueryTargets;
    config.EvtIddCxAdapterCommitModes = FakeCommit;
    config.EvtIddCxMonitorAssignSwapChain = FakeAssign;
    config.EvtIddCxMonitorUnassignSwapChain = FakeUnassign;
    // With configBeforeCreate false the config call comes after WdfDeviceCreate, which records
    // "must come first", and the late call then records that the init was used after
    // WdfDeviceCreate.
    if (g_fake->configBeforeCreate) IddCxDeviceInitConfig(init, &config);
    WDFDEVICE device = nullptr;
    // WdfDeviceCreate nulls this copy, leaving init pointing at the record so the late config call
    // reaches the consumed check.
    PWDFDEVICE_INIT consumed = init;
    NTSTATUS status = WdfDeviceCreate(&consumed, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    if (!g_fake->configBeforeCreate) IddCxDeviceInitConfig(init, &config);
    g_fake->device = device;
    return IddCxDeviceInitialize(device);
}

void FakeMonitorCleanup(WDFOBJECT) {
    std::lock_guard<std::mutex> lock(g_fake->mutex);
    ++g_fake->monitorCleanups;
}

} // namespace
} // namespace quillspring::iddsim

// Defined at global scope with C linkage for FxDriverEntryUm, which LoadDriver calls; the Wdf call
// here goes through the table the simulation handed over.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    using namespace quillspring::iddsim;
    g_fake->Note("DriverEntry");
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FakeDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

namespace quillspring::iddsim {
namespace {

class SimulatedFramework : public testing::Test {
protected:
    // driver_ is declared before sim_, so it is built first and destroyed after it; the fixed LUID
    // lets a test find it in the swap-chain arguments.
    SimulatedFramework() {
        g_fake = &driver_;
        driver_.callerThread = std::this_thread::get_id();
        sim_.SetRenderAdapterLuid({0x1234, 0x56});
    }
    ~SimulatedFramework() override {
        // Removal and waiting come before g_fake is cleared, so callbacks made during removal
        // still find driver_.
        sim_.RemoveDevice();
        sim_.WaitIdle();
        g_fake = nullptr;
    }

    void Start() {
        ASSERT_EQ(sim_.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
        ASSERT_EQ(sim_.StartDevice(), STATUS_SUCCESS);
        // Adapter init completes asynchronously, so Start waits for its event rather than
        // returning right after D0 entry.
        ASSERT_TRUE(sim_.Events().WaitFor(SimEventKind::AdapterInitFinished, 5s));
    }

    // Creates a monitor with a made-up description and announces it.
    IDDCX_MONITOR Arrive(NTSTATUS expected = STATUS_SUCCESS) {
        // Static so the description pointer stays valid after Arrive returns; connector 3 and the
        // FakeContext type with its cleanup let tests check the connector and count monitor
        // cleanups.
        static uint8_t description[4] = {1, 2, 3, 4};
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, FakeContext);
        attributes.EvtCleanupCallback = FakeMonitorCleanup;
        IDDCX_MONITOR_INFO info{};
        info.Size = sizeof info;
        info.ConnectorIndex = 3;
        info.MonitorDescription = {sizeof info.MonitorDescription,
                                   IDDCX_MONITOR_DESCRIPTION_TYPE_EDID, 4, description};
        const IDARG_IN_MONITORCREATE in{&attributes, &info};
        IDARG_OUT_MONITORCREATE out{};
        EXPECT_EQ(IddCxMonitorCreate(driver_.adapter, &in, &out), STATUS_SUCCESS);
        IDARG_OUT_MONITORARRIVAL arrival{};
        // expected lets a test check a failed arrival; the monitor handle is returned either way
        // so the test can delete it.
        EXPECT_EQ(IddCxMonitorArrival(out.MonitorObject, &arrival), expected);
        return out.MonitorObject;
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(driver_.mutex);
        return driver_.calls;
    }

    FakeDriver driver_;
    Simulation sim_;
};

// The order is entry, add, D0 entry, then init completion; only the entry runs on the test thread,
// the other three callbacks on framework threads.
TEST_F(SimulatedFramework, CallsTheDriverBackFromItsOwnThreadsInWindowsOrder) {
    Start();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"DriverEntry", "DeviceAdd", "D0Entry",
                                                 "AdapterInitFinished 0"}));
    EXPECT_FALSE(driver_.finishedInsideInit) << "init completes after D0 entry returned";
    ASSERT_EQ(driver_.callbackThreads.size(), 4u);
    EXPECT_EQ(driver_.callbackThreads[0], driver_.callerThread)
        << "the loader calls the entry itself";
    for (size_t i = 1; i < 4; ++i) EXPECT_NE(driver_.callbackThreads[i], driver_.callerThread);
    EXPECT_TRUE(sim_.Violations().empty());
}

// Only AddDevice runs, with the late config; the first violation must be the order one from
// WdfDeviceCreate.
TEST_F(SimulatedFramework, ReportsTheClientConfigComingAfterTheDevice) {
    driver_.configBeforeCreate = false;
    ASSERT_EQ(sim_.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
    sim_.AddDevice();
    const auto violations = sim_.Violations();
    ASSERT_FALSE(violations.empty());
    EXPECT_NE(violations[0].find("IddCxDeviceInitConfig must come first"), std::string::npos);
}

TEST_F(SimulatedFramework,
       AnArrivalReadsTheDescriptionCommitsThePreferredModeAndAssignsASwapChain) {
    Start();
    const IDDCX_MONITOR monitor = Arrive();
    ASSERT_TRUE(sim_.Events().WaitFor(SimEventKind::SwapChainAssigned, 5s));
    // Capacities {0, 2} show the framework asked for the count first and then passed a buffer of
    // exactly that size.
    EXPECT_EQ(driver_.parseCapacities, (std::vector<UINT>{0, 2})) << "count first, then the modes";
    const auto calls = Calls();
    const std::vector<std::string> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ParseMonitorDescription", "QueryTargetModes",
                                              "CommitModes 1280x720", "AssignSwapChain"}));
    ASSERT_EQ(driver_.swapChains.size(), 1u);
    EXPECT_NE(driver_.swapChains[0].hNextSurfaceAvailable, nullptr);
    EXPECT_EQ(driver_.swapChains[0].RenderAdapterLuid.LowPart, 0x1234u);
    const auto monitors = sim_.Monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].handle, monitor);
    EXPECT_EQ(monitors[0].connector, 3u);
    EXPECT_EQ(monitors[0].committed, (SimMode{1280, 720, 60}));

    // Another mode: commit, the old swap chain taken back, a new one.
    ASSERT_TRUE(sim_.ApplyMode(monitor, {1920, 1080, 60}));
    // ApplyMode waits for its display-thread runs, so these calls are already recorded without
    // waiting for an event.
    const auto after = Calls();
    const std::vector<std::string> changed(after.end() - 3, after.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"CommitModes 1920x1080", "UnassignSwapChain",
                                                 "AssignSwapChain"}));
    EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(SimulatedFramework, ADescriptionTheDriverCannotParseFailsTheArrival) {
    Start();
    driver_.parseStatus = STATUS_INVALID_PARAMETER;
    const IDDCX_MONITOR monitor = Arrive(STATUS_INVALID_PARAMETER);
    // WaitIdle lets any work the failed arrival posted finish before commits are counted.
    sim_.WaitIdle();
    EXPECT_EQ(sim_.Events().Count(SimEventKind::CommitModes), 0u);
    // The driver may delete a monitor that never arrived.
    WdfObjectDelete(monitor);
    // The delete runs the monitor's cleanup once and records no violation because the monitor
    // never arrived.
    EXPECT_EQ(driver_.monitorCleanups, 1);
    EXPECT_TRUE(sim_.Violations().empty());
}

TEST_F(SimulatedFramework, ADeletedSwapChainIsReplacedLaterNotFromInsideTheDelete) {
    driver_.deleteFirstSwapChain = true;
    Start();
    Arrive();
    // Polls because the replacement assign is posted later rather than made inside the delete.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sim_.Events().Count(SimEventKind::SwapChainAssigned) < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto calls = Calls();
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"AssignSwapChain", "deleted the swap chain",
                                              "AssignSwapChain"}));
    const auto deleted = sim_.Events().OfKind(SimEventKind::SwapChainDeleted);
    ASSERT_EQ(deleted.size(), 1u);
    // The detail names the driver as the deleter, and the two swap chains must have different
    // handles.
    EXPECT_EQ(deleted[0].detail, "driver");
    EXPECT_NE(driver_.swapChains[0].hSwapChain, driver_.swapChains[1].hSwapChain);
}

TEST_F(SimulatedFramework, NoCallbackReachesAMonitorAfterItsDeparture) {
    Start();
    const IDDCX_MONITOR monitor = Arrive();
    ASSERT_TRUE(sim_.Events().WaitFor(SimEventKind::SwapChainAssigned, 5s));
    ASSERT_EQ(IddCxMonitorDeparture(monitor), STATUS_SUCCESS);
    // After departure ApplyMode refuses, so no commit or swap-chain callback reaches the departed
    // monitor.
    EXPECT_FALSE(sim_.ApplyMode(monitor, {1920, 1080, 60}));
    sim_.WaitIdle();
    EXPECT_EQ(driver_.monitorCleanups, 1) << "Windows lets go of the monitor after its departure";
    EXPECT_TRUE(sim_.Monitors().empty());
    EXPECT_TRUE(sim_.Violations().empty());

    // A departed monitor's handle is dead to the framework.
    EXPECT_EQ(IddCxMonitorDeparture(monitor), STATUS_INVALID_HANDLE);
    // The repeated departure adds exactly one violation.
    ASSERT_EQ(sim_.Violations().size(), 1u);
}

TEST_F(SimulatedFramework, InjectedFailuresAndHeldCalls) {
    Start();
    // One failure is queued, so only the first arrival fails; its monitor is then deleted as one
    // that never arrived.
    sim_.FailCall(SimCall::IddCxMonitorArrival, STATUS_INSUFFICIENT_RESOURCES);
    const IDDCX_MONITOR failed = Arrive(STATUS_INSUFFICIENT_RESOURCES);
    WdfObjectDelete(failed);

    sim_.HoldCall(SimCall::IddCxMonitorArrival);
    // The arrival runs on its own thread because the held call blocks its caller until
    // ReleaseCall.
    std::thread arriving([&] { Arrive(); });
    ASSERT_TRUE(sim_.WaitForHeldCall(SimCall::IddCxMonitorArrival, 5s));
    // No parse event means the hold stops the arrival before the description is read.
    EXPECT_EQ(sim_.Events().Count(SimEventKind::ParseMonitorDescription), 0u)
        << "held before Windows reads";
    sim_.ReleaseCall(SimCall::IddCxMonitorArrival);
    arriving.join();
    EXPECT_TRUE(sim_.Events().WaitFor(SimEventKind::SwapChainAssigned, 5s));
}

// Removal takes back the swap chain and deletes the device; the ObjectCleanup details must run
// from the swap chain up to the device.
TEST_F(SimulatedFramework, RemovalDeletesChildrenBeforeParents) {
    Start();
    Arrive();
    ASSERT_TRUE(sim_.Events().WaitFor(SimEventKind::SwapChainAssigned, 5s));
    sim_.RemoveDevice();
    std::vector<std::string> order;
    for (const SimEvent& e : sim_.Events().OfKind(SimEventKind::ObjectCleanup))
        order.push_back(e.detail);
    EXPECT_EQ(order, (std::vector<std::string>{"swap chain", "monitor", "adapter", "device"}));
    EXPECT_EQ(driver_.monitorCleanups, 1);
    EXPECT_TRUE(sim_.Violations().empty());
}

// What a driver still holds after its monitor departed is a leak: a surface keeps its texture
// and its device alive, a device its whole Direct3D runtime. The framework counts the references
// and reports those never let go of when the device is removed.
TEST_F(SimulatedFramework, ReportsSurfacesAndDevicesTheDriverNeverLetsGoOf) {
    using Microsoft::WRL::ComPtr;
    // Two cases hold nothing at removal and two keep a reference; in the last one the surface and
    // device are released only when the loop iteration ends, after the departure and WaitIdle.
    const struct {
        const char* name;
        bool keepSurface;
        bool keepDevice;
    } cases[] = {
        {"both released", false, false},
        {"surface kept (it holds its device too)", true, false},
        {"device kept", false, true},
        {"both released after the departure, as a cut-off capture does", false, false},
    };
    // A 60 fps source filling every pixel byte with 0x40 gives the swap chains frames to hand out.
    SimFrameSource frames;
    frames.framesPerSecond = 60;
    frames.draw = [](uint64_t, uint32_t, uint32_t, uint32_t, std::span<uint8_t> bgra) {
        std::fill(bgra.begin(), bgra.end(), uint8_t{0x40});
    };
    sim_.SetFrameSource(std::move(frames));
    Start();
    std::vector<ComPtr<IUnknown>> kept;
    for (const auto& c : cases) {
        // Counting assigns before the arrival lets the loop wait for this monitor's swap chain
        // rather than an earlier one.
        const size_t assigned = sim_.Events().Count(SimEventKind::SwapChainAssigned);
        const IDDCX_MONITOR monitor = Arrive();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (sim_.Events().Count(SimEventKind::SwapChainAssigned) == assigned &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        IDARG_IN_SETSWAPCHAIN chain{};
        {
            std::lock_guard<std::mutex> lock(driver_.mutex);
            ASSERT_FALSE(driver_.swapChains.empty());
            chain = driver_.swapChains.back();
        }
        ComPtr<ID3D11Device> device;
        ComPtr<ID3D11DeviceContext> context;
        // A hardware device with BGRA support; on a machine with no hardware adapter this
        // assertion fails.
        ASSERT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                    D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                    &device, nullptr, &context),
                  S_OK);
        {
            ComPtr<IDXGIDevice> dxgi;
            ASSERT_EQ(device.As(&dxgi), S_OK);
            const IDARG_IN_SWAPCHAINSETDEVICE set{dxgi.Get()};
            ASSERT_EQ(IddCxSwapChainSetDevice(chain.hSwapChain, &set), S_OK);
        }
        IDARG_OUT_RELEASEANDACQUIREBUFFER acquired{};
        HRESULT hr = E_PENDING;
        // The acquire returns E_PENDING until a frame is ready; each try waits up to 100 ms on the
        // next-surface event, within the same 10 s deadline.
        while (hr == E_PENDING && std::chrono::steady_clock::now() < deadline) {
            WaitForSingleObject(chain.hNextSurfaceAvailable, 100);
            hr = IddCxSwapChainReleaseAndAcquireBuffer(chain.hSwapChain, &acquired);
        }
        ASSERT_EQ(hr, S_OK) << c.name;
        ComPtr<IDXGIResource> surface = AdoptRef(acquired.MetaData.pSurface);
        ASSERT_TRUE(surface);
        // The frame is marked finished before the departure, so the only references left are those
        // the test itself still holds.
        ASSERT_EQ(IddCxSwapChainFinishedProcessingFrame(chain.hSwapChain), S_OK);
        // The immediate context holds the device too, so it is released in every case and only
        // device decides whether the device is kept.
        context.Reset();
        // In the late case nothing is reset here; surface and device go when this iteration's
        // scope ends, after the departure.
        const bool late = std::string(c.name).find("after the departure") != std::string::npos;
        if (!late && !c.keepSurface) surface.Reset();
        if (!late && !c.keepDevice) device.Reset();
        ASSERT_EQ(IddCxMonitorDeparture(monitor), STATUS_SUCCESS);
        sim_.WaitIdle();
        // Nothing is reported at departure; references still held are only awaited until the
        // device is removed.
        EXPECT_TRUE(sim_.Violations().empty()) << c.name << ": awaited, not reported yet";
        // kept holds the references past RemoveDevice, so they are still held when removal
        // reports.
        if (c.keepSurface) kept.push_back(surface);
        if (c.keepDevice) kept.push_back(device);
    }

    sim_.SetReferenceGrace(300ms);
    sim_.RemoveDevice();
    const std::vector<std::string> violations = sim_.Violations();
    // Counts violations that start with the given text, since rfind from position 0 matches only a
    // prefix.
    const auto count = [&](const std::string& what) {
        return std::count_if(violations.begin(), violations.end(), [&](const std::string& v) {
            return v.rfind("the driver never let go of " + what, 0) == 0;
        });
    };
    EXPECT_EQ(count("a surface the driver acquired, after its swap chain went or its monitor "
                    "departed: 1 reference(s) left"),
              1);
    EXPECT_EQ(count("the Direct3D device the driver set on a swap chain, after "
                    "IddCxMonitorDeparture"),
              2)
        << "the kept device, and the one the kept surface holds";
    // One surface and two devices make three reports; the cases that released, including the late
    // one, add none.
    EXPECT_EQ(violations.size(), 3u) << testing::PrintToString(violations);
}

} // namespace
} // namespace quillspring::iddsim
