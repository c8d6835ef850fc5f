// The service program for real: its log file's bytes, its string tables, and the built
// QuillSpringKeeper.exe installed, started, stopped and removed through the prefix's Service
// Control Manager. The install test removes the service whatever happens, since a service left
// installed with automatic start comes back with every later Wine session of the prefix.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "common/testing/test_child_win.h"
#include "common/ui_strings.h"
#include "service/service_log.h"
#include "service/service_log_win.h"
#include "service/service_main_win.h"
#include "service/software_devices_win.h"

namespace quillspring::keeper {
namespace {

namespace fs = std::filesystem;

// Builds a per-process folder under the temp directory, such as qs-keeper-log-4120 for process
// 4120. Any leftover from an earlier process with the same id is wiped before the folder is
// recreated empty.
fs::path TempFolder(const wchar_t* name) {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    fs::path folder =
        fs::path(base) / (std::wstring(name) + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Reads raw bytes; when the file cannot be opened nothing is copied and the result is an empty
// string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Strips the "[hh:mm:ss.mmm] " stamps so that lines can be compared.
std::string WithoutStamps(const std::string& bytes) {
    std::string out;
    size_t at = 0;
    while (at < bytes.size()) {
        // Log lines end in CRLF; a last line without one runs to the end of the bytes.
        size_t end = bytes.find("\r\n", at);
        if (end == std::string::npos) end = bytes.size();
        const std::string line = bytes.substr(at, end - at);
        // A stamp takes 15 bytes: '[' at 0, hh:mm:ss.mmm from 1 to 12, then "] " at 13 and 14.
        EXPECT_GE(line.size(), 15u);
        EXPECT_EQ(line[0], '[');
        EXPECT_EQ(line.substr(13, 2), "] ");
        // Each stripped line is rejoined with a bare "\n", so the tests' expected text uses "\n"
        // only.
        out += line.substr(std::min<size_t>(15, line.size())) + "\n";
        // Steps over the two CRLF bytes; for an unterminated last line this passes the size and
        // ends the loop.
        at = end + 2;
    }
    return out;
}

// Each test logs to service.log in a fresh temp folder of its own. TearDown sets the log path to
// empty before removing the folder, and ignores removal errors through the error_code overload.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = TempFolder(L"qs-keeper-log-");
        path_ = folder_ / "service.log";
        SetLogPath(path_.wstring());
    }
    void TearDown() override {
        SetLogPath(L"");
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    fs::path folder_, path_;
};

// The first argument is already UTF-8, and the second is a wide string converted by Utf8. The
// expected bytes show both pass through unchanged, with no byte order mark at the start and no
// zero byte anywhere, so the file is not UTF-16.
TEST_F(LogFileTest, WritesUtf8LinesWithoutMarkOrZeros) {
    LogLine("plain %d", 1);
    LogLine("caf\xC3\xA9 %s", Utf8(L"\u6f22\u5b57").c_str());
    const std::string bytes = ReadAll(path_);
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(WithoutStamps(bytes), "plain 1\ncaf\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97\n");
}

// Deleting the file between two lines makes the next LogLine start a new file, so only "second" is
// left.
TEST_F(LogFileTest, RecreatesADeletedFileAndLosesOnlyALockedLine) {
    LogLine("first");
    ASSERT_TRUE(DeleteFileW(path_.c_str()));
    LogLine("second");
    EXPECT_EQ(WithoutStamps(ReadAll(path_)), "second\n");

    // This handle shares read access only, so the file cannot be opened for writing while it is
    // held. "lost" is dropped, and "third", written after CloseHandle, follows "second" directly.
    HANDLE locked = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    LogLine("lost");
    CloseHandle(locked);
    LogLine("third");
    EXPECT_EQ(WithoutStamps(ReadAll(path_)), "second\nthird\n");
}

TEST_F(LogFileTest, ThreadsNeverLoseOrSpliceLines) {
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) LogLine("thread %d line %03d", t, i);
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::string text = WithoutStamps(ReadAll(path_));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLines);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(text.find("thread " + std::to_string(t) + " line 199\n"), std::string::npos);
    }
}

TEST_F(LogFileTest, NeverWritesThroughAHardLink) {
    const fs::path elsewhere = folder_ / "elsewhere.txt";
    { std::ofstream(elsewhere) << "keep"; }
    ASSERT_TRUE(CreateHardLinkW(path_.c_str(), elsewhere.c_str(), nullptr));
    LogLine("must not land");
    EXPECT_EQ(ReadAll(elsewhere), "keep");
}

// For every listed language id, strings 100 to 103 must load and 104 must not, which pins each
// language at four service strings. Then a few texts are compared in full.
TEST(KeeperStrings, EveryLanguageHoldsTheFourServiceStrings) {
    const uint16_t langids[] = {0x0007, 0x000A, 0x000C, 0x0010, 0x0011,
                                0x0404, 0x0409, 0x0412, 0x0416, 0x0804};
    for (uint16_t langid : langids) {
        for (uint32_t id = 100; id <= 103; ++id) {
            EXPECT_FALSE(LoadStringForLanguage(id, langid).empty()) << langid << " " << id;
        }
        EXPECT_TRUE(LoadStringForLanguage(104, langid).empty()) << langid;
    }
    EXPECT_EQ(LoadStringForLanguage(100, 0x0409), L"QuillSpring Device Host");
    EXPECT_EQ(LoadStringForLanguage(101, 0x0409),
              L"Creates and maintains the QuillSpring virtual display and pen devices. Stopping "
              L"this service removes the virtual monitor.");
    EXPECT_EQ(LoadStringForLanguage(102, 0x0409), L"QuillSpring Virtual Display");
    EXPECT_EQ(LoadStringForLanguage(103, 0x0409), L"QuillSpring Pen");
    EXPECT_EQ(LoadStringForLanguage(103, 0x0011), L"QuillSpring \u30da\u30f3");
}

// The test binary's own path must come back without error and name a file that exists.
TEST(KeeperOwnPath, ReadsTheWholePath) {
    const OwnPath own = ReadOwnModulePath();
    EXPECT_EQ(own.error, 0u);
    EXPECT_TRUE(fs::exists(own.path));
}

struct ChildResult {
    // Starts at a value no test expects, so a child that never started fails the exit-code checks.
    DWORD exit_code = 0xFFFFFFFF;
    std::string out;
};

// The keeper executable is expected beside the running test binary.
fs::path KeeperExe() {
    return fs::path(ReadOwnModulePath().path).parent_path() / "QuillSpringKeeper.exe";
}

// Runs the keeper with stdout and stderr on one pipe and returns everything it wrote along with
// its exit code.
ChildResult RunKeeper(const std::wstring& args) {
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    quillspring::testing::TestChildStart start;
    start.command_line = quillspring::testing::QuoteArgument(KeeperExe().wstring()) + L" " + args;
    start.std_output = write_end;
    start.std_error = write_end;
    PROCESS_INFORMATION pi{};
    ChildResult result;
    const bool started = quillspring::testing::StartTestChild(start, pi);
    // The parent's write end is closed right after the start. Otherwise the pipe would keep a
    // writer after the child exits, and the read loop would never end.
    CloseHandle(write_end);
    EXPECT_TRUE(started) << GetLastError();
    if (started) {
        char buffer[4096];
        DWORD n = 0;
        // Reads until ReadFile fails, once every write end is closed, or returns zero bytes.
        while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            result.out.append(buffer, n);
        }
        // Waits at most 60 seconds; if the child is still running then, GetExitCodeProcess reports
        // STILL_ACTIVE instead of an exit code.
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &result.exit_code);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(read_end);
    return result;
}

// Run with no switch outside a service start, the keeper exits with 1 and prints the hint. An
// unknown switch also exits with 1 and prints the usage text.
TEST(KeeperProgram, WithoutSwitchOutsideTheManagerPrintsTheHint) {
    const ChildResult bare = RunKeeper(L"");
    EXPECT_EQ(bare.exit_code, 1u);
    EXPECT_EQ(bare.out, "QuillSpringKeeper is a Windows service.\n"
                        "Run --install to register it, or --console to run it here.\n");
    const ChildResult usage = RunKeeper(L"--frobnicate");
    EXPECT_EQ(usage.exit_code, 1u);
    EXPECT_EQ(usage.out,
              "usage: QuillSpringKeeper.exe [--install | --uninstall | --console |\n"
              "                           --wintab-on | --wintab-off | --wintab-status |\n"
              "                           --wintab-repair | --wintab-serve]\n");
}

// Returns 0 when the manager or the service cannot be opened, or the status query fails; real
// service states start at 1. open_error is written only when OpenServiceW fails.
uint32_t QueryServiceState(DWORD* open_error = nullptr) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return 0;
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS);
    uint32_t state = 0;
    if (!service) {
        if (open_error) *open_error = GetLastError();
    } else {
        SERVICE_STATUS status{};
        if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

// Removes the service whatever the test did, so that no later Wine session restarts it.
struct ServiceRemover {
    // Runs at scope exit of the install test, including after a failed ASSERT, and uninstalls only
    // when a state could be read.
    ~ServiceRemover() {
        if (QueryServiceState() != 0) RunKeeper(L"--uninstall");
    }
};

// Returns only the bytes appended to the product's service.log after offset, or an empty string
// when the file has not grown past it.
std::string ServiceLogSince(uintmax_t offset) {
    const fs::path path = fs::path(ProductDataFolder()) / "service.log";
    const std::string all = ReadAll(path);
    return offset < all.size() ? all.substr(offset) : std::string();
}

// Polls every 100 ms, so the default 10 seconds means up to 100 reads of the log.
bool WaitForLog(uintmax_t offset, const std::string& needle, int seconds = 10) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (ServiceLogSince(offset).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(KeeperProgram, InstallsRunsAndUninstallsUnderTheServiceControlManager) {
    ServiceRemover remover;
    const fs::path log_path = fs::path(ProductDataFolder()) / "service.log";
    std::error_code ec;
    // The log's size before the run, so that searches see only lines written from here on.
    const uintmax_t offset = fs::exists(log_path) ? fs::file_size(log_path, ec) : 0;

    // The upper-case switch and the trailing argument show that the switch is matched regardless
    // of case and that extra arguments do not stop the install.
    const ChildResult install = RunKeeper(L"--INSTALL extra");
    EXPECT_EQ(install.exit_code, 0u) << install.out;
    // The install's output carries its log lines, each after the stamp's "] " and ending in CRLF.
    EXPECT_NE(install.out.find("] service installed and started\r\n"), std::string::npos)
        << install.out;
    EXPECT_EQ(QueryServiceState(), static_cast<uint32_t>(SERVICE_RUNNING));
    EXPECT_TRUE(WaitForLog(offset, "] === QuillSpringKeeper starting ===\r\n"));
    // Wine has no software devices: the display device is tried five times over 18 s.
    EXPECT_TRUE(
        WaitForLog(offset, "]   [swd] quillSpringScreen: SwDeviceCreate failed hr=0x8007007F\r\n"));
    // The give-up line comes only after every retry wait, which adds up to 18 s by default
    // (0+1+2+5+10), so it gets 40 seconds instead of 10.
    EXPECT_TRUE(WaitForLog(offset,
                           "]   [swd] quillSpringScreen: GAVE UP -- is the driver package staged "
                           "(pnputil /enum-drivers)?\r\n",
                           40));
    EXPECT_TRUE(WaitForLog(offset, "] 0/1 device(s) up\r\n"));
    EXPECT_TRUE(WaitForLog(offset, "]   [usb] phone watcher started\r\n"));
    EXPECT_TRUE(WaitForLog(offset, "]   [wintab] service start (choice: off)\r\n"));
    EXPECT_TRUE(WaitForLog(offset, "]   [wintab] slot keeper started\r\n"));
    // The host in console mode runs its USB pump, whose wanted-mutex the service's claimer sees.
    // (Other tests' hosts may hold the mutex too, so only its appearance is checked here; the
    // watcher test follows a mutex of its own coming and going.)
    {
        const fs::path data = TempFolder(L"qs-keeper-host-");
        // The host's data folder and update switch are set only around its start and cleared right
        // after, so the settings do not leak into later tests.
        SetEnvironmentVariableW(L"LOCALAPPDATA", data.c_str());
        SetEnvironmentVariableW(L"QUILLSPRING_UPDATE_CHECK", L"0");
        quillspring::testing::TestChildStart start;
        start.command_line = quillspring::testing::QuoteArgument(
                                 (KeeperExe().parent_path() / "quillspring_host.exe").wstring()) +
                             L" --no-wifi";
        start.flags = CREATE_NO_WINDOW;
        PROCESS_INFORMATION host{};
        const bool started = quillspring::testing::StartTestChild(start, host);
        SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
        SetEnvironmentVariableW(L"QUILLSPRING_UPDATE_CHECK", nullptr);
        EXPECT_TRUE(started) << GetLastError();
        if (started) {
            // Only the service's reaction to the host is checked; the host is then killed
            // outright.
            EXPECT_TRUE(WaitForLog(offset, "]   [usb] bridge wants USB\r\n"));
            TerminateProcess(host.hProcess, 0);
            WaitForSingleObject(host.hProcess, 10000);
            CloseHandle(host.hProcess);
            CloseHandle(host.hThread);
        }
        std::error_code ec;
        fs::remove_all(data, ec);
    }

    // A second install over the running service reopens it, restarts it and still exits with 0.
    const ChildResult again = RunKeeper(L"--install");
    EXPECT_EQ(again.exit_code, 0u) << again.out;
    EXPECT_NE(again.out.find("service already exists; reopening to restart"), std::string::npos);
    EXPECT_NE(again.out.find("service installed and started"), std::string::npos);
    EXPECT_EQ(QueryServiceState(), static_cast<uint32_t>(SERVICE_RUNNING));

    const ChildResult removed = RunKeeper(L"--uninstall");
    EXPECT_EQ(removed.exit_code, 0u) << removed.out;
    EXPECT_NE(removed.out.find("service stopped"), std::string::npos) << removed.out;
    EXPECT_NE(removed.out.find("service removed"), std::string::npos) << removed.out;
    DWORD open_error = 0;
    // The service can no longer be opened, and the open error shows it is gone rather than
    // unreachable.
    EXPECT_EQ(QueryServiceState(&open_error), 0u);
    EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    const std::string log = ServiceLogSince(offset);
    // ctrl=1 is SERVICE_CONTROL_STOP, which the uninstall sends before deleting.
    for (const char* line : {"stop requested (ctrl=1)", "tearing down devices",
                             "=== QuillSpringKeeper stopped ===", "service removed"}) {
        EXPECT_NE(log.find(std::string("] ") + line + "\r\n"), std::string::npos) << line;
    }

    // Uninstalling an absent service still exits with 0.
    const ChildResult absent = RunKeeper(L"--uninstall");
    EXPECT_EQ(absent.exit_code, 0u);
    EXPECT_NE(absent.out.find("service not present; nothing to remove"), std::string::npos);
}

// A fake Windows folder whose driver store holds one package directory, named after its inf plus a
// suffix. The lookup finds that inf, does not find another, and rejects a name that climbs out
// with "..".
TEST(KeeperSoftwareDevices, FindsStagedPackagesInTheDriverStore) {
    const fs::path windows = TempFolder(L"qs-keeper-windows-");
    const fs::path store = windows / "System32" / "DriverStore" / "FileRepository";
    fs::create_directories(store / "quillspringpen.inf_amd64_5f1e2d3c4b5a6978");
    EXPECT_TRUE(IsDriverPackageStagedIn(windows.wstring(), L"quillspringpen.inf"));
    EXPECT_FALSE(IsDriverPackageStagedIn(windows.wstring(), L"quillspringnib.inf"));
    EXPECT_FALSE(IsDriverPackageStagedIn(windows.wstring(), L"..\\quillspringpen.inf"));
    fs::remove_all(windows);
}

// The real API object: under Wine the API is missing, and a stop during the retries (once the
// first retry has failed, in the wait before the second) ends the bring-up at once.
TEST(KeeperSoftwareDevices, AStopEndsTheRetriesWhenTheApiIsMissing) {
    auto api = MakeWindowsSoftwareDeviceApi();
    EventStopSignal stop;
    // A real event as the stop signal, the tick count as clock and "desc" for every description;
    // timings stay at their defaults.
    SoftwareDeviceEnv env{*api,
                          stop,
                          [] { return GetTickCount64(); },
                          [](uint32_t) { return std::wstring(L"desc"); },
                          {}};
    ScopedServiceLogCapture capture;
    SoftwareDevices devices(env);
    // Polls the capture every 5 ms and sets the stop as soon as the first retry is logged, or
    // after 30 seconds at the latest.
    std::thread stopper([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!capture.Contains("  [swd] quillSpringScreen: retry 1") &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop.Set();
    });
    const auto before = std::chrono::steady_clock::now();
    const DevicesUp up = devices.BringUp();
    stopper.join();
    // Finishing in under 3 s shows that the remaining 2, 5 and 10 s waits were cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(up.up, 0);
    // The stop returns from BringUp before the pen entry is reached, so only the display device
    // counts as tried.
    EXPECT_EQ(up.tried, 1);
    EXPECT_TRUE(capture.Contains("  [swd] quillSpringScreen: SwDeviceCreate failed hr=0x8007007F\n"
                                 "  [swd] quillSpringScreen: retry 1\n"));
    // A stopped bring-up returns without logging the give-up line.
    EXPECT_FALSE(capture.Contains("GAVE UP"));
}

std::string FileBytes(const fs::path& path) {
    return ReadAll(path);
}

// The command line on the prefix's real system32, whose wintab32.dll is Wine's own (a vendor's
// copy here). It shares the service's registry key with the install test, so it lives in the
// same program and runs before or after it, never beside it.
TEST(KeeperProgram, TurnsTheRealSystemSlotOnAndOff) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const fs::path slot = fs::path(system) / "wintab32.dll";
    const fs::path stash = fs::path(system) / "QuillSpringWintabVendor.dll";
    const fs::path payload = KeeperExe().parent_path() / "wintab" / "x64" / "wintab32.dll";
    ASSERT_TRUE(fs::exists(slot));
    ASSERT_FALSE(fs::exists(stash));
    // Kept so that the slot's original bytes can be compared after on and after off.
    const std::string wine_copy = FileBytes(slot);
    // Whatever happens below, Wine's copy goes back into its slot.
    struct Restore {
        fs::path slot, stash;
        ~Restore() {
            // Deletes the key's subkeys, then the key itself, so no stored choice outlives the
            // test.
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab");
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\MossGrove Studios\\QuillSpring\\Wintab");
            // If the original copy is still stashed, it replaces whatever is now in the slot.
            if (fs::exists(stash)) {
                DeleteFileW(slot.c_str());
                MoveFileExW(stash.c_str(), slot.c_str(), 0);
            }
        }
    } restore{slot, stash};

    const ChildResult before = RunKeeper(L"--wintab-status");
    // The status exit code is 10 while the slot holds the original copy and nothing is stashed;
    // after on it is 0.
    EXPECT_EQ(before.exit_code, 10u);
    EXPECT_EQ(before.out.substr(0, before.out.find('\n') + 1),
              "System32: slot=vendor stash=none payload=yes vendor=-\n");

    const ChildResult on = RunKeeper(L"--wintab-on");
    EXPECT_EQ(on.exit_code, 0u) << on.out;
    EXPECT_NE(on.out.find("] --wintab-on (choice: on)\r\n"), std::string::npos) << on.out;
    EXPECT_NE(on.out.find("System32: slot vendor, stash none -> on: ours is in the slot"),
              std::string::npos);
    // On copies the payload from beside the keeper into the slot and moves the slot's earlier file
    // to the stash.
    EXPECT_EQ(FileBytes(slot), FileBytes(payload));
    EXPECT_EQ(FileBytes(stash), wine_copy);

    const ChildResult status = RunKeeper(L"--wintab-status");
    EXPECT_EQ(status.exit_code, 0u);
    EXPECT_EQ(status.out.substr(0, status.out.find('\n') + 1),
              "System32: slot=ours(current) stash=present payload=yes vendor=-\n");
    // A status report prints no stamped log lines.
    EXPECT_EQ(status.out.find("] "), std::string::npos) << "log lines on a status report";

    const ChildResult off = RunKeeper(L"--wintab-off");
    EXPECT_EQ(off.exit_code, 0u) << off.out;
    EXPECT_NE(off.out.find("status off"), std::string::npos) << off.out;
    // Off moves the stashed bytes back into the slot and leaves no stash behind.
    EXPECT_EQ(FileBytes(slot), wine_copy);
    EXPECT_FALSE(fs::exists(stash));
}

} // namespace
} // namespace quillspring::keeper
