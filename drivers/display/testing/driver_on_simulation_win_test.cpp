/*
 * Runs the driver's real entry point inside the iddsim simulation for the Wine tests. The
 * constructor picks a loopback port, points the driver's device listener at it and gives the
 * simulated monitors a frame source. StartDriver then loads and starts the driver and waits for
 * adapter initialisation. Connect opens TestDeviceClient sockets to that port. WaitForLog polls
 * the captured driver log, and WaitForEvent walks the simulation's events with a cursor the caller
 * keeps. The destructor removes the device, waits for idle, checks for recorded violations and
 * puts the listener port back.
 */
#include "drivers/display/testing/driver_on_simulation_win_test.h"

#include <windows.h>

#include <tlhelp32.h>

#include <thread>

#include "common/stream_socket.h"
#include "drivers/display/stream/device_listener.h"

namespace quillspring {
namespace {

// A port nobody listens on right now; the driver binds it a moment later.
uint16_t FreeLoopbackPort() {
    // Port 0 lets the system choose a port. The result is 0 when listening fails, and StartDriver
    // asserts against that.
    ListenResult probe = ListenOnLoopback(0, 1);
    return probe.socket ? probe.socket->Port() : 0;
}

} // namespace

DriverOnSimulation::DriverOnSimulation() : port_(FreeLoopbackPort()) {
    // Set before the driver is loaded; the destructor sets it back to 0.
    OverrideDeviceListenerPortForTesting(port_);
    // Monitors show a plain picture, a few frames a second; the stand-in NVENC library beside
    // the program encodes them with made-up access units, so every stream is announced as NVENC.
    iddsim::SimFrameSource frames;
    frames.framesPerSecond = 10;
    // Every frame is filled with the byte 0x80 in all positions, whatever its index and size.
    frames.draw = [](uint64_t, uint32_t, uint32_t, uint32_t, std::span<uint8_t> bgra) {
        std::fill(bgra.begin(), bgra.end(), uint8_t{0x80});
    };
    sim_.SetFrameSource(std::move(frames));
    if (nvenc_.Loaded()) nvenc_.Reset(kNvencStandinModeFake);
}

DriverOnSimulation::~DriverOnSimulation() {
    // The device is removed and the simulation allowed to go idle before Violations is read, so
    // work still running at teardown is included in the check.
    sim_.RemoveDevice();
    sim_.WaitIdle();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
    OverrideDeviceListenerPortForTesting(0);
}

void DriverOnSimulation::StartDriver() {
    // A zero port means FreeLoopbackPort could not listen.
    ASSERT_NE(port_, 0);
    ASSERT_EQ(sim_.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
    ASSERT_EQ(sim_.StartDevice(), STATUS_SUCCESS);
    ASSERT_TRUE(sim_.Events().WaitFor(iddsim::SimEventKind::AdapterInitFinished, kWait));
}

std::unique_ptr<TestDeviceClient>
DriverOnSimulation::Connect(std::optional<ClientModeRequest> mode) {
    auto device = std::make_unique<TestDeviceClient>(port_);
    EXPECT_TRUE(device->Connected());
    // Without a mode, the test sends one later with SendMode, for example to check what the driver
    // does before it has one.
    if (mode) SendMode(*device, *mode);
    return device;
}

void DriverOnSimulation::SendMode(TestDeviceClient& device, const ClientModeRequest& mode) {
    EXPECT_TRUE(device.Send(BuildClientModeMessage(mode)));
}

// Polls every 5 ms until the text has appeared count times. On time-out it adds a non-fatal
// failure showing the whole log and returns false.
bool DriverOnSimulation::WaitForLog(const std::string& text, size_t count,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log_.Count(text) < count) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "no \"" << text << "\" in the driver's log:\n" << log_.Text();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<iddsim::SimEvent> DriverOnSimulation::WaitForEvent(iddsim::SimEventKind kind,
                                                                 size_t& from) {
    // Waits for an event of this kind at or after the cursor.
    if (!sim_.Events().WaitFor(kind, kWait, from)) {
        ADD_FAILURE() << "no " << iddsim::SimEventKindName(kind) << " event";
        return std::nullopt;
    }
    const std::vector<iddsim::SimEvent> events = sim_.Events().Snapshot();
    // Scans the snapshot from the cursor and moves the cursor past the match, so repeated calls
    // return successive events of the same kind.
    for (size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == kind) {
            from = i + 1;
            return events[i];
        }
    }
    return std::nullopt;
}

size_t CountProgramThreads() {
    // Wine starts threads of its own now and then (its thread pool lives in ntdll); the program's
    // threads start in its own image (the main thread) or in the C runtime (every std::thread).
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
    const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const HMODULE self = GetModuleHandleW(nullptr);
    const HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // Returns 0 when the query function or the snapshot is unavailable.
    if (!query || snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of every process, so only this one's are counted.
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (!thread) continue;
        void* start = nullptr;
        HMODULE module = nullptr;
        // A thread counts only when its start address lies in the program's image or in msvcrt. A
        // negative status is a failure. UNCHANGED_REFCOUNT looks the module up without taking a
        // reference, so there is nothing to release.
        if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) >= 0 &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               static_cast<LPCWSTR>(start), &module) &&
            (module == self || module == runtime)) {
            ++count;
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

} // namespace quillspring
