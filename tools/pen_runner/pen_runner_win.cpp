// pen_runner: loads QuillSpringNib.dll as Windows loads a HID minidriver, on the simulated HID
// framework, plays the HID class above it, and runs until its standard input ends, a line "quit"
// comes, or Ctrl+C.
//
// As the HID class does, it asks for the HID descriptor, the report descriptor and the attributes
// and checks them, then keeps two reads pending. In place of the pen's HID collection it serves a
// message-mode named pipe (\\.\pipe\QuillSpringNib unless --pipe says otherwise; one instance per
// writer): each message is checked as the HID class checks a write (14 bytes, report id 2) and
// written to the driver. Every input report Windows would get is printed as "[windows] pen: ...";
// with --strokes they are also written to a file that scripts/pen_strokes_png.py draws.
//
//   pen_runner [--driver PATH] [--pipe NAME] [--strokes PATH]
#include <windows.h>

#include <hidport.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/hid_pen_report.h"
#include "common/testing/test_child_win.h"
#include "platform/umdf_hid/hid_simulation.h"
#include "platform/umdf_hid/wine_hid_parser_win.h"
#include "tools/driver_runner/runner_loop_win.h"
#include "tools/pen_runner/pen_report_text.h"

namespace {

using quillspring::DecodeHidPenReport;
using quillspring::HidPenReport;
using quillspring::kHidPenOutputReportId;
using quillspring::kHidPenReportSize;
using quillspring::hidsim::HidSimulation;
using quillspring::hidsim::IoctlResult;
using quillspring::hidsim::SentIoctl;
using quillspring::hidsim::WineHidParser;
using quillspring::runner::PrintLine;
using quillspring::runner::StopEvent;
namespace text = quillspring::pen_runner;

struct Options {
    std::wstring driver;
    std::wstring pipe = L"\\\\.\\pipe\\QuillSpringNib";
    std::wstring strokes;
};

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    options.driver = quillspring::testing::BesideThisProgram(L"QuillSpringNib.dll");
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--driver" && i + 1 < argc) {
            options.driver = argv[++i];
        } else if (arg == L"--pipe" && i + 1 < argc) {
            options.pipe = argv[++i];
            if (options.pipe.rfind(L"\\\\.\\pipe\\", 0) != 0) return false;
        } else if (arg == L"--strokes" && i + 1 < argc) {
            options.strokes = argv[++i];
        } else {
            return false;
        }
    }
    return true;
}

std::string Status(NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return hex;
}

// The HID class's first questions; the report descriptor, or nothing (and a line saying why) when
// an answer is unusable.
std::optional<std::vector<uint8_t>> ReadDescriptors(HidSimulation& sim) {
    const IoctlResult hid =
        sim.SendIoctl(IOCTL_HID_GET_DEVICE_DESCRIPTOR, {}, sizeof(HID_DESCRIPTOR)).result.get();
    if (hid.status < 0 || hid.output.size() != sizeof(HID_DESCRIPTOR) ||
        hid.output[0] != sizeof(HID_DESCRIPTOR) || hid.output[6] != 0x22) {
        PrintLine("[runner] unusable HID descriptor (" + Status(hid.status) + ")");
        return std::nullopt;
    }
    const size_t reportLength = hid.output[7] | (hid.output[8] << 8);
    PrintLine("[windows] HID descriptor:\n" + text::HexLines(hid.output));

    const IoctlResult report =
        sim.SendIoctl(IOCTL_HID_GET_REPORT_DESCRIPTOR, {}, reportLength).result.get();
    if (report.status < 0 || report.output.size() != reportLength) {
        PrintLine("[runner] report descriptor of " + std::to_string(report.output.size()) +
                  " bytes, " + std::to_string(reportLength) + " announced (" +
                  Status(report.status) + ")");
        return std::nullopt;
    }
    PrintLine("[windows] report descriptor (" + std::to_string(reportLength) + " bytes):\n" +
              text::HexLines(report.output));

    const IoctlResult attributes =
        sim.SendIoctl(IOCTL_HID_GET_DEVICE_ATTRIBUTES, {}, sizeof(HID_DEVICE_ATTRIBUTES))
            .result.get();
    if (attributes.status < 0 || attributes.output.size() != sizeof(HID_DEVICE_ATTRIBUTES)) {
        PrintLine("[runner] unusable device attributes (" + Status(attributes.status) + ")");
        return std::nullopt;
    }
    HID_DEVICE_ATTRIBUTES a;
    std::memcpy(&a, attributes.output.data(), sizeof a);
    char line[96];
    std::snprintf(line, sizeof line,
                  "[windows] attributes: size %lu, vendor %04X, product %04X, version %04X",
                  static_cast<unsigned long>(a.Size), a.VendorID, a.ProductID, a.VersionNumber);
    PrintLine(line);
    return report.output;
}

// Keeps two reads pending, as the HID class does, and shows each report they bring in the order
// the reads ended. The two reads reach the driver on parallel threads, so either may park first
// and either may end first: the pump wakes for whichever ends. The simulation hands results over
// in the order the requests ended, so every read that ended before a ready one is ready too.
class ReadPump {
public:
    ReadPump(HidSimulation& sim, const WineHidParser& parser, FILE* strokes)
        : sim_(sim), parser_(parser), strokes_(strokes), thread_([this] { Run(); }) {}
    ~ReadPump() { thread_.join(); } // ends when removal cancels its reads

private:
    void Run() {
        std::vector<SentIoctl> pending;
        bool ended = false;
        while (!ended) {
            while (pending.size() < 2)
                pending.push_back(sim_.SendIoctl(IOCTL_HID_READ_REPORT, {}, kHidPenReportSize));
            const uint64_t ended_before = sim_.EndedRequests();
            std::vector<IoctlResult> done;
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                    ++it;
                    continue;
                }
                done.push_back(it->result.get());
                it = pending.erase(it);
            }
            if (done.empty()) {
                sim_.WaitForEndedRequestsBeyond(ended_before);
                continue;
            }
            std::sort(done.begin(), done.end(), [](const IoctlResult& a, const IoctlResult& b) {
                return a.sequence < b.sequence;
            });
            for (const IoctlResult& read : done) ended = Show(read) || ended;
        }
        for (SentIoctl& read : pending) read.result.wait();
    }

    // True once the device is gone.
    bool Show(const IoctlResult& read) {
        if (read.status == STATUS_CANCELLED || read.status == STATUS_INVALID_DEVICE_STATE)
            return true;
        if (read.status < 0) {
            PrintLine("[runner] a read failed (" + Status(read.status) + ")");
            return false;
        }
        // As Windows' parser reads the report, where there is one; else by its layout.
        std::optional<HidPenReport> report =
            parser_.Ok() ? parser_.DecodeInput(read.output) : DecodeHidPenReport(read.output);
        if (!report) {
            PrintLine("[runner] a report the parser cannot read:\n" + text::HexLines(read.output));
            return false;
        }
        PrintLine("[windows] " + text::DescribePenReport(*report));
        if (strokes_) std::fprintf(strokes_, "%s\n", text::StrokeLine(*report).c_str());
        return false;
    }

    HidSimulation& sim_;
    const WineHidParser& parser_;
    FILE* strokes_;
    std::thread thread_;
};

// Waits for an overlapped call or the stop event; false on stop (the call is cancelled first).
bool WaitIo(HANDLE pipe, OVERLAPPED& overlapped) {
    const HANDLE waits[] = {overlapped.hEvent, StopEvent()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) return true;
    CancelIo(pipe);
    DWORD ignored = 0;
    GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
    return false;
}

// One writer (a host session): each message is one output report.
void ServeWriter(HidSimulation& sim, HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t buffer[64];
    for (;;) {
        ResetEvent(overlapped.hEvent);
        DWORD got = 0;
        BOOL ok = ReadFile(pipe, buffer, sizeof buffer, &got, &overlapped);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (!WaitIo(pipe, overlapped)) break;
            ok = GetOverlappedResult(pipe, &overlapped, &got, FALSE);
        }
        if (!ok && GetLastError() == ERROR_MORE_DATA) {
            PrintLine("[runner] refused a write longer than " + std::to_string(sizeof buffer) +
                      " bytes");
            continue; // the rest of the message follows and is refused too
        }
        if (!ok) break; // the writer went away
        // As the HID class checks a write: the length of the output report its id names.
        if (got != kHidPenReportSize || buffer[0] != kHidPenOutputReportId) {
            PrintLine("[runner] refused a " + std::to_string(got) + "-byte write (report id " +
                      std::to_string(got ? buffer[0] : 0) + ")");
            continue;
        }
        const IoctlResult written =
            sim.SendIoctl(IOCTL_HID_WRITE_REPORT, {buffer, buffer + got}, kHidPenOutputReportId)
                .result.get();
        if (written.status < 0)
            PrintLine("[runner] the driver refused a write (" + Status(written.status) + ")");
    }
    CloseHandle(overlapped.hEvent);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

// Accepts writers on the pipe until the stop event; each gets its own thread, joined at the end.
// Says it is ready once the first instance exists, so a writer that reads the line can open it.
void ServePipe(HidSimulation& sim, const std::wstring& name) {
    bool announced = false;
    std::vector<std::thread> writers;
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
        const HANDLE pipe =
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             PIPE_UNLIMITED_INSTANCES, 0, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            PrintLine("[runner] cannot serve the pipe (err=" + std::to_string(GetLastError()) +
                      ")");
            break;
        }
        if (!announced) {
            PrintLine("[runner] ready: writers connect to the pipe");
            announced = true;
        }
        ResetEvent(overlapped.hEvent);
        bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
        if (!connected && GetLastError() == ERROR_PIPE_CONNECTED) connected = true;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            connected =
                WaitIo(pipe, overlapped) && GetOverlappedResult(pipe, &overlapped, &ignored, FALSE);
        }
        if (WaitForSingleObject(StopEvent(), 0) == WAIT_OBJECT_0) {
            CloseHandle(pipe);
            break;
        }
        if (!connected) {
            CloseHandle(pipe);
            continue;
        }
        PrintLine("[runner] a writer connected");
        writers.emplace_back([&sim, pipe] { ServeWriter(sim, pipe); });
    }
    for (std::thread& writer : writers) writer.join();
    CloseHandle(overlapped.hEvent);
}

} // namespace

int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: pen_runner [--driver PATH] [--pipe \\\\.\\pipe\\NAME] [--strokes PATH]\n");
        return 2;
    }
    quillspring::runner::TakeStopRequests();

    const auto entry =
        quillspring::runner::LoadDriverEntryAs<PFN_FX_DRIVER_ENTRY_UM>(options.driver);
    if (!entry) return 1;
    FILE* strokes = nullptr;
    if (!options.strokes.empty() && !(strokes = _wfopen(options.strokes.c_str(), L"w"))) {
        std::fprintf(stderr, "[runner] cannot write %ls\n", options.strokes.c_str());
        return 1;
    }

    int exitCode = 0;
    {
        HidSimulation sim;
        const NTSTATUS loaded = sim.LoadDriver(entry);
        const NTSTATUS added = NT_SUCCESS(loaded) ? sim.AddDevice() : loaded;
        PrintLine("[windows] pen device added (" + Status(added) + ")");
        const std::optional<std::vector<uint8_t>> descriptor =
            NT_SUCCESS(added) ? ReadDescriptors(sim) : std::nullopt;
        if (!descriptor) {
            exitCode = 1;
        } else {
            const WineHidParser parser(*descriptor);
            if (parser.Ok()) {
                for (const std::string& field : parser.DescribeFields())
                    PrintLine("[windows] parsed: " + field);
            } else {
                PrintLine(
                    "[runner] no HID parser of Windows' here: reports are read by their layout");
            }
            ReadPump reads(sim, parser, strokes);
            std::thread pipe([&] { ServePipe(sim, options.pipe); });

            // Without a watcher, only Ctrl+C ends the run.
            (void)quillspring::runner::WatchStandardInput(nullptr);
            quillspring::runner::WaitForStop();
            pipe.join();
            PrintLine("[runner] stopping: removing the device");
            sim.RemoveDevice(); // cancels the pending reads, which ends the read pump
        }
        quillspring::runner::PrintViolations(sim.Violations());
        if (!sim.Violations().empty()) exitCode = 3;
    }
    if (strokes) std::fclose(strokes);
    PrintLine(exitCode == 0 ? "[runner] stopped, no framework rule broken" : "[runner] stopped");
    return exitCode;
}
