// screen_runner: loads QuillSpringScreen.dll as Windows loads a display driver, on the simulated
// framework, and runs it until its standard input ends, a line "quit" comes, or Ctrl+C.
//
// A line "stats" prints the runner's memory, threads and handles ("[runner] stats: ..."), so that
// a test can tell whether sessions leave anything behind. A line "frames" prints the frames its
// display has made so far and when ("[runner] frames made N at T s"), so that the main job can set
// the frames a device received beside those made.
//
// The driver listens on 127.0.0.1:27184 as it would on Windows (--port moves it, for tests that
// run side by side). Devices that connect become virtual monitors showing the moving test picture
// (--fps frames a second, 30 unless told); the stand-in NVENC library beside the runner encodes
// it. The runner prints what Windows would see of them ("[windows] ..."), the driver's own
// debugger output ("[quillspring] ...") and its own lines ("[runner] ...") on standard output.
//
// With --control-port N it also listens on 127.0.0.1:N for the host of the main job, which sees
// the runner's monitors there as the system's displays and has Windows apply modes to them
// (tools/screen_runner/control_port_win.h).
//
//   screen_runner [--port N] [--driver PATH] [--fps N] [--control-port N]
#include <winsock2.h>
#include <windows.h>

#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/testing/process_figures_win.h"
#include "common/testing/test_child_win.h"
#include "platform/iddcx/debug_output_capture.h"
#include "platform/iddcx/sim_framework.h"
#include "tools/driver_runner/runner_loop_win.h"
#include "tools/screen_runner/control_port_win.h"
#include "tools/test_picture/test_picture.h"

namespace {

using quillspring::iddsim::DebugOutputCapture;
using quillspring::iddsim::DescribeSimEvent;
using quillspring::iddsim::SimEvent;
using quillspring::iddsim::SimFrameSource;
using quillspring::iddsim::Simulation;
using quillspring::runner::Print;
using quillspring::runner::PrintLine;

constexpr uint16_t kProductPort = 27184;

struct Options {
    uint16_t port = kProductPort;
    std::wstring driver;
    uint32_t framesPerSecond = 30;
    uint16_t controlPort = 0; // none
};

bool ParsePort(const wchar_t* text, uint16_t& port) {
    wchar_t* end = nullptr;
    const unsigned long value = std::wcstoul(text, &end, 10);
    if (*end != L'\0' || value == 0 || value > 0xFFFF) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    options.driver = quillspring::testing::BesideThisProgram(L"QuillSpringScreen.dll");
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--port" && i + 1 < argc) {
            if (!ParsePort(argv[++i], options.port)) return false;
        } else if (arg == L"--control-port" && i + 1 < argc) {
            if (!ParsePort(argv[++i], options.controlPort)) return false;
        } else if (arg == L"--driver" && i + 1 < argc) {
            options.driver = argv[++i];
        } else if (arg == L"--fps" && i + 1 < argc) {
            wchar_t* end = nullptr;
            const unsigned long fps = std::wcstoul(argv[++i], &end, 10);
            if (*end != L'\0' || fps == 0 || fps > 240) return false;
            options.framesPerSecond = static_cast<uint32_t>(fps);
        } else {
            return false;
        }
    }
    return true;
}

// The working set is what Wine fills of the memory counters (it moves with what the host's C
// library keeps of freed graphics memory); the heaps' bytes in use and the handles are what the
// runner's own code holds.
void PrintStats() {
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    const quillspring::HeapFigures heap = quillspring::WalkProcessHeaps();
    const std::optional<uint32_t> handles = quillspring::CountProcessHandles();
    char line[200];
    std::snprintf(
        line, sizeof line,
        "[runner] stats: working set %llu KB, threads %u, heap in use %llu KB, handles %ld",
        static_cast<unsigned long long>(memory.WorkingSetSize / 1024),
        quillspring::CountProcessThreads(), static_cast<unsigned long long>(heap.bytesInUse / 1024),
        handles ? static_cast<long>(*handles) : -1L);
    PrintLine(line);
}

// The running simulation, for the input watcher, which may outlive it (see below).
std::mutex g_simulationMutex;
const Simulation* g_simulation = nullptr;

void PrintFramesMade() {
    std::lock_guard<std::mutex> lock(g_simulationMutex);
    if (g_simulation == nullptr) return;
    char line[120];
    std::snprintf(line, sizeof line, "[runner] frames made %llu at %.3f s",
                  static_cast<unsigned long long>(g_simulation->FramesMade()),
                  static_cast<double>(GetTickCount64()) / 1000.0);
    PrintLine(line);
}

// The commands of standard input beside "quit".
void RunCommand(std::string_view line) {
    if (line.substr(0, 5) == "stats") PrintStats();
    if (line.substr(0, 6) == "frames") PrintFramesMade();
}

} // namespace

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: screen_runner [--port N] [--driver PATH] [--fps N] [--control-port N]\n");
        return 2;
    }
    quillspring::runner::TakeStopRequests();

    // The driver reads the port from its environment, as only a build on this framework can.
    if (options.port != kProductPort) {
        SetEnvironmentVariableW(L"QUILLSPRING_DRIVER_PORT", std::to_wstring(options.port).c_str());
    }
    DebugOutputCapture debugOutput([](std::string_view text) { Print(text); });

    Simulation sim;
    sim.Events().SetListener(
        [](const SimEvent& e) { PrintLine("[windows] " + DescribeSimEvent(e)); });
    // Printed as they come; the runner never reads them back, and serves devices for hours.
    sim.Events().KeepNewest(64);
    SimFrameSource frames;
    frames.framesPerSecond = options.framesPerSecond;
    frames.draw = [](uint64_t frameIndex, uint32_t width, uint32_t height, uint32_t pitch,
                     std::span<uint8_t> bgra) {
        quillspring::DrawTestPicture(static_cast<uint32_t>(frameIndex), width, height, pitch, bgra);
    };
    frames.update = [](uint64_t drawnFrame, uint64_t frameIndex, uint32_t width, uint32_t height,
                       uint32_t pitch, std::span<uint8_t> bgra) {
        quillspring::UpdateTestPicture(static_cast<uint32_t>(drawnFrame),
                                       static_cast<uint32_t>(frameIndex), width, height, pitch,
                                       bgra);
    };
    sim.SetFrameSource(std::move(frames));

    const auto entry =
        quillspring::runner::LoadDriverEntryAs<PFN_FX_DRIVER_ENTRY_UM>(options.driver);
    if (!entry) return 1;
    const NTSTATUS loaded = sim.LoadDriver(entry);
    const NTSTATUS started = NT_SUCCESS(loaded) ? sim.StartDevice() : loaded;
    if (!NT_SUCCESS(started)) {
        std::fprintf(stderr, "[runner] the driver did not start (0x%08lx)\n",
                     static_cast<unsigned long>(started));
        return 1;
    }
    sim.WaitIdle();
    quillspring::RunnerControlPort control(sim);
    if (options.controlPort != 0) {
        int err = 0;
        if (!control.Start(options.controlPort, err)) {
            std::fprintf(stderr, "[runner] cannot listen on control port %u (err=%d)\n",
                         options.controlPort, err);
            return 1;
        }
        char line[96];
        std::snprintf(line, sizeof line, "[runner] control port: 127.0.0.1:%u",
                      options.controlPort);
        PrintLine(line);
    }
    char ready[160];
    std::snprintf(
        ready, sizeof ready,
        "[runner] ready: devices connect to 127.0.0.1:%u; monitors show the moving test picture "
        "at %u frames a second",
        options.port, options.framesPerSecond);
    PrintLine(ready);

    {
        std::lock_guard<std::mutex> lock(g_simulationMutex);
        g_simulation = &sim;
    }
    if (!quillspring::runner::WatchStandardInput(RunCommand)) {
        std::fprintf(stderr, "[runner] cannot watch standard input (err=%lu)\n", GetLastError());
        return 1;
    }
    quillspring::runner::WaitForStop();

    {
        std::lock_guard<std::mutex> lock(g_simulationMutex);
        g_simulation = nullptr;
    }
    control.Stop();
    PrintLine("[runner] stopping: removing the device");
    sim.RemoveDevice();
    sim.WaitIdle();
    quillspring::runner::PrintViolations(sim.Violations());
    PrintLine("[runner] stopped");
    return sim.Violations().empty() ? 0 : 3;
}
