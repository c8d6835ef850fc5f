// quillspring_host.exe as a user starts it: each run is a child process with its own data folder
// (LOCALAPPDATA), its output read through a pipe. Tray-mode runs use a copy of the program in the
// test's folder, so that the log file it writes beside itself is the test's own.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <tuple>

#include "common/stream_socket.h"
#include "common/testing/test_child_win.h"
#include "host/base/version.h"
#include "host/discovery/lan_adapters.h"
#include "host/i18n/ui_strings.h"
#include "host/pairing/pairing_qr.h"
#include "host/shell/testing/recording_opener_win.h"
#include "host/startup/host_main.h"
#include "host/tray/tray_ids.h"
#include "host/tray/tray_menu.h"
#include "host/update/testing/local_http_server_win.h"
#include "host/usbmux/testing/fake_usbmux_service_win.h"
#include "host/usbmux/testing/usbmux_replies.h"
#include "host/windows/network_blocked_window_win.h"
#include "host/windows/pair_window_win.h"
#include "host/windows/testing/menu_keys_win.h"
#include "host/windows/testing/window_capture_win.h"
#include "host/windows/ui_kit_win.h"

namespace quillspring {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string ReadFileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
}

std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// The current environment without any QUILLSPRING_ variable, with LOCALAPPDATA and the given
// variables set: a double-NUL-terminated block.
std::wstring ChildEnvironment(const std::map<std::wstring, std::wstring>& set) {
    std::map<std::wstring, std::wstring> vars;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        const std::wstring entry(p);
        const size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        const std::wstring name = entry.substr(0, eq);
        if (_wcsnicmp(name.c_str(), L"QUILLSPRING_", 12) == 0) continue;
        vars[name] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto& [name, value] : set) vars[name] = value;
    std::wstring out;
    for (const auto& [name, value] : vars) out += name + L"=" + value + L'\0';
    out += L'\0';
    return out;
}

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreeLoopbackPort() {
    const ListenResult listening = ListenOnLoopback(0, 1);
    return listening.socket ? listening.socket->Port() : 0;
}

// One child process with its standard output and error collected from a pipe.
class ChildProcess {
public:
    // Without `capture` the child writes to the console it shares with this process.
    ChildProcess(const fs::path& program, const std::vector<std::wstring>& args,
                 const std::wstring& environment, bool capture = true) {
        std::wstring command = testing::QuoteArgument(program.wstring());
        for (const std::wstring& arg : args) command += L" " + testing::QuoteArgument(arg);
        PROCESS_INFORMATION pi{};
        HANDLE read_end = nullptr;
        if (capture) {
            HANDLE write_end = nullptr;
            if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return;
            testing::TestChildStart start{program.wstring(), command, environment.c_str()};
            start.std_output = write_end;
            start.std_error = write_end;
            started_ = testing::StartTestChild(start, pi);
            // Only the child holds the write end now.
            CloseHandle(write_end);
        } else {
            STARTUPINFOW si{};
            si.cb = sizeof si;
            started_ = CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr,
                                      FALSE, CREATE_UNICODE_ENVIRONMENT,
                                      const_cast<wchar_t*>(environment.c_str()), nullptr, &si, &pi);
        }
        if (!started_) {
            if (read_end) CloseHandle(read_end);
            return;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        if (capture) reader_ = std::thread([this, read_end] { Read(read_end); });
    }
    ~ChildProcess() {
        if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 99);
            WaitForSingleObject(process_, 5000);
        }
        if (reader_.joinable()) reader_.join();
        if (process_) CloseHandle(process_);
    }

    bool started() const { return started_; }
    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_; }

    // The exit code, or nullopt when the child is still running after the timeout.
    std::optional<DWORD> Wait(milliseconds timeout) {
        if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
            return std::nullopt;
        }
        if (reader_.joinable()) reader_.join();
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }

    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return WithoutCarriageReturns(output_);
    }

private:
    // Everything a child that has ended wrote is in the pipe; a program the child started (under
    // Wine, explorer.exe for the first window of a session) may hold the pipe's other end long
    // after, so the end of the child, not of the pipe, ends the reading.
    void Read(HANDLE read_end) {
        char buffer[4096];
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
            if (available == 0) {
                if (WaitForSingleObject(process_, 20) == WAIT_OBJECT_0 &&
                    PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) &&
                    available == 0) {
                    break;
                }
                continue;
            }
            DWORD got = 0;
            if (!ReadFile(read_end, buffer, std::min<DWORD>(available, sizeof buffer), &got,
                          nullptr) ||
                got == 0) {
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            output_.append(buffer, got);
        }
        CloseHandle(read_end);
    }

    bool started_ = false;
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

class HostProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_dir_ =
            fs::temp_directory_path() / ("qs-bridge-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(suite_dir_ / "bin");
        // A copy of the program of its own: the tray-mode log goes beside it.
        fs::copy_file(testing::BesideThisProgram(L"quillspring_host.exe"),
                      suite_dir_ / "bin" / "quillspring_host.exe",
                      fs::copy_options::overwrite_existing);
        // The test build in a folder of its own, so that its log is apart from the product's.
        fs::create_directories(suite_dir_ / "test-bin");
        fs::copy_file(testing::BesideThisProgram(L"quillspring_test_host.exe"),
                      suite_dir_ / "test-bin" / "quillspring_test_host.exe",
                      fs::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(suite_dir_, ec);
    }

    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A profile path outside the ANSI code page, as some users have.
        local_app_data_ = suite_dir_ / (fs::path(name).wstring() + L"-\u00e4\u4e2d");
        fs::create_directories(DataFolder());
        fs::remove(LogFile());
        fs::remove(TestBuildLogFile());
    }

    fs::path DataFolder() const { return local_app_data_ / "QuillSpringHost"; }
    fs::path SettingsFile() const { return DataFolder() / "settings.json"; }
    static fs::path LogFile() { return suite_dir_ / "bin" / "quillspring-bridge.log"; }
    static fs::path Program() { return suite_dir_ / "bin" / "quillspring_host.exe"; }
    // The test build: the product's program with the test build's opener, which records what it
    // is asked to open instead of opening it.
    static fs::path TestBuildLogFile() {
        return suite_dir_ / "test-bin" / "quillspring-bridge.log";
    }
    static fs::path TestBuild() { return suite_dir_ / "test-bin" / "quillspring_test_host.exe"; }

    void WriteSettings(const std::string& text) const {
        std::ofstream(SettingsFile(), std::ios::binary) << text;
    }

    // Every run has its update check off (no test reaches outside this machine) and, should it
    // listen for LAN devices, a free port of its own rather than the product's fixed one, which
    // another test or program may hold. A test that sets either variable keeps its own value.
    std::unique_ptr<ChildProcess> Start(const std::vector<std::wstring>& args,
                                        std::map<std::wstring, std::wstring> env = {},
                                        bool capture = true) const {
        return StartProgram(Program(), args, std::move(env), capture);
    }
    std::unique_ptr<ChildProcess> StartTestBuild(const std::vector<std::wstring>& args,
                                                 std::map<std::wstring, std::wstring> env) const {
        return StartProgram(TestBuild(), args, std::move(env), true);
    }
    std::unique_ptr<ChildProcess> StartProgram(const fs::path& program,
                                               const std::vector<std::wstring>& args,
                                               std::map<std::wstring, std::wstring> env,
                                               bool capture) const {
        env[L"LOCALAPPDATA"] = local_app_data_.wstring();
        env.try_emplace(L"QUILLSPRING_UPDATE_CHECK", L"0");
        env.try_emplace(L"QUILLSPRING_WIFI_PORT", std::to_wstring(FreeLoopbackPort()));
        auto child = std::make_unique<ChildProcess>(program, args, ChildEnvironment(env), capture);
        EXPECT_TRUE(child->started());
        return child;
    }

    // Runs to the end; fails the test when it takes longer than the timeout.
    std::pair<DWORD, std::string> Run(const std::vector<std::wstring>& args,
                                      std::map<std::wstring, std::wstring> env = {}) const {
        auto child = Start(args, std::move(env));
        const std::optional<DWORD> code = child->Wait(milliseconds(20000));
        EXPECT_TRUE(code.has_value()) << "still running";
        return {code.value_or(999), child->Output()};
    }

    static fs::path suite_dir_;
    fs::path local_app_data_;
};
fs::path HostProgram::suite_dir_;

HWND FindTrayWindowOf(DWORD pid, const wchar_t* window_class = kTrayWindowClass) {
    for (HWND w = FindWindowExW(nullptr, nullptr, window_class, nullptr); w;
         w = FindWindowExW(nullptr, w, window_class, nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid) return w;
    }
    return nullptr;
}

HWND WaitForTrayWindowOf(DWORD pid, const wchar_t* window_class = kTrayWindowClass) {
    const auto deadline = Clock::now() + milliseconds(20000);
    while (Clock::now() < deadline) {
        if (HWND w = FindTrayWindowOf(pid, window_class)) return w;
        Sleep(50);
    }
    return nullptr;
}

TEST_F(HostProgram, PrintSettingsReportsEveryLayer) {
    WriteSettings("{\"audio\": true, \"language\": \"de-DE\", \"wifiPort\": 9000}");
    const auto [code, output] =
        Run({L"--print-settings", L"--tray", L"--no-wifi", L"--wifi-only", L"--inject-display",
             L"B\u00fcro"},
            {{L"QUILLSPRING_WIFI_PORT", L"9001"}, {L"QUILLSPRING_CONNECT_NOTICE", L"off"}});
    EXPECT_EQ(code, 0u);
    const std::string path = Utf16ToUtf8(SettingsFile().wstring());
    EXPECT_EQ(output,
              "[bridge] language: de-DE (settings)\n"
              "[bridge] settings: resolved configuration\n"
              "  file: " +
                  path +
                  " (loaded)\n"
                  "  precedence: defaults -> settings.json -> QUILLSPRING_* -> argv\n"
                  "\n"
                  "  key               value    from\n"
                  "  ----------------  -------  ------------------------\n"
                  "  tray              true     argv --tray\n"
                  "  wifi              true     implied by wifiOnly\n"
                  "  wifiOnly          true     argv --wifi-only\n"
                  "  usbmux            false    default\n"
                  "  pairing           false    default\n"
                  "  pairRequired      false    default\n"
                  "  stylus            true     default\n"
                  "  penHid            true     default\n"
                  "  wintab            true     default\n"
                  "  wintabMode        false    default\n"
                  "  wintabAuto        true     default\n"
                  "  penGeom           true     default\n"
                  "  injectTarget      true     default\n"
                  "  macro             true     default\n"
                  "  commitRes         true     default\n"
                  "  reposition        true     default\n"
                  "  keepAwake         true     default\n"
                  "  keepDisplayAwake  false    default\n"
                  "  audio             true     settings.json\n"
                  "  updateCheck       false    env QUILLSPRING_UPDATE_CHECK\n"
                  "  wifiPort          9001     env QUILLSPRING_WIFI_PORT\n"
                  "  injectDisplay     \"B\xC3\xBCro\"  argv --inject-display\n"
                  "  language          \"de-DE\"  settings.json\n"
                  "  connectNotice     \"off\"    env QUILLSPRING_CONNECT_NOTICE\n"
                  "\n"
                  "  15 of 24 keys are at their compiled-in defaults; the rest are listed above\n");
}

TEST_F(HostProgram, MalformedSettingsFileIsKeptAsBadAndLeftAlone) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"tray\": true,}", "malformed key near offset 14"},
        // Not UTF-8: none of its bytes reach the output.
        {"{\"tray\": true, \"language\": \"de\xFF\x1B[2J\"}", "malformed value for \"language\""},
    };
    for (const auto& c : cases) {
        WriteSettings(c.text);
        const auto [code, output] = Run({L"--print-settings"});
        EXPECT_EQ(code, 0u);
        const std::string path = Utf16ToUtf8(SettingsFile().wstring());
        EXPECT_EQ(output.substr(0, output.find("[bridge] settings: resolved")),
                  "[bridge] settings: ignoring " + path + " (" + c.error +
                      "); using defaults\n"
                      "[bridge] settings: kept the unreadable file as settings.json.bad\n");
        EXPECT_NE(output.find(" (IGNORED: " + c.error + ")\n"), std::string::npos) << output;
        EXPECT_NE(output.find("  tray              false   default\n"), std::string::npos)
            << "nothing of the file applies";
        EXPECT_EQ(output.find('\xFF'), std::string::npos);
        EXPECT_EQ(ReadFileText(SettingsFile()), c.text);
        EXPECT_EQ(ReadFileText(SettingsFile().wstring() + L".bad"), c.text);
    }
}

TEST_F(HostProgram, ADroppedConnectNoticeIsTold) {
    WriteSettings("{\"tray\": true, \"connectNotice\": \"never\"}");
    const auto [code, output] = Run({L"--print-settings"});
    EXPECT_EQ(code, 0u);
    const std::string path = Utf16ToUtf8(SettingsFile().wstring());
    EXPECT_EQ(output.substr(0, output.find("[bridge] settings: resolved")),
              "[bridge] settings: " + path +
                  ": connectNotice \"never\" is not \"wifi\", \"always\" or \"off\" - "
                  "ignored\n");
    EXPECT_NE(output.find("  connectNotice     \"wifi\"  default\n"), std::string::npos) << output;
}

TEST_F(HostProgram, SettingsFileHeldOpenIsNotTakenForMissing) {
    WriteSettings("{\"tray\": true}");
    HANDLE held = CreateFileW(SettingsFile().wstring().c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto [code, output] = Run({L"--print-settings"});
    CloseHandle(held);
    EXPECT_EQ(code, 0u);
    EXPECT_NE(output.find(" (the file could not be read (err=32)); using defaults\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("(IGNORED: the file could not be read (err=32))"), std::string::npos);
    EXPECT_EQ(ReadFileText(SettingsFile()), "{\"tray\": true}");
}

TEST_F(HostProgram, LanguageThatIsNotShippedIsNoted) {
    const auto [code, output] = Run({L"--language", L"xx-XX", L"--print-settings"});
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(output.substr(0, output.find('\n') + 1),
              "[bridge] language: \"xx-XX\" is not one this build ships; following Windows\n");
}

// The sample prompt answers with the exit code: a click on "Allow" (clicks need no wait, unlike
// Enter) gives 0, Escape or closing the window 1.
TEST_F(HostProgram, AllowPreviewExitsWithThePromptsAnswer) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wparam;
        DWORD exit_code;
    };
    constexpr Case cases[] = {{"click Allow", WM_LBUTTONUP, 0, 0},
                              {"Escape", WM_KEYDOWN, VK_ESCAPE, 1},
                              {"close", WM_CLOSE, 0, 1}};
    for (const Case& c : cases) {
        auto child = Start({L"--allow-preview"});
        HWND prompt = WaitForTrayWindowOf(child->pid(), L"QuillSpringAllowDevice");
        ASSERT_NE(prompt, nullptr) << c.what << child->Output();
        if (c.message == WM_LBUTTONUP) {
            // "Allow" is the right-hand button, 64 logical pixels above the client's bottom.
            RECT client{};
            GetClientRect(prompt, &client);
            const int dpi = static_cast<int>(GetDpiForWindow(prompt));
            const LPARAM at = MAKELPARAM(MulDiv(300, dpi, 96), client.bottom - MulDiv(50, dpi, 96));
            PostMessageW(prompt, WM_LBUTTONDOWN, MK_LBUTTON, at);
            PostMessageW(prompt, WM_LBUTTONUP, 0, at);
        } else {
            PostMessageW(prompt, c.message, c.wparam, 0);
        }
        EXPECT_EQ(child->Wait(milliseconds(20000)), std::optional<DWORD>(c.exit_code))
            << c.what << child->Output();
    }
}

// Runs of the program against a fake Apple Mobile Device Service on a free loopback port, which
// the program is pointed at through its test-only variable.
class HostProgramWithUsbmux : public HostProgram {
protected:
    void SetUp() override {
        HostProgram::SetUp();
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        winsock_ = true;
        ASSERT_TRUE(service_.Start());
        service_.Attach({2, "f0e1d2c3b4a5", "Network", {}});
        service_.Attach({5, "DMPXK0AAAAAA", "USB", {}});
        service_.Attach({8, "DMPXK0BBBBBB", "USB", {}});
    }
    void TearDown() override {
        service_.Stop();
        if (winsock_) WSACleanup();
    }
    std::map<std::wstring, std::wstring> ServiceEnv(uint16_t port = 0) const {
        return {{L"QUILLSPRING_TEST_USBMUX_PORT", std::to_wstring(port ? port : service_.port())}};
    }

    bool winsock_ = false;
    testing::FakeUsbmuxService service_;
};

TEST_F(HostProgramWithUsbmux, UsbmuxListPrintsTheDevicesAndTheOneItWouldDial) {
    const std::string listing = "[bridge] usbmux: 3 device(s) visible\n"
                                "  id=2     Network   f0e1d2c3b4a5\n"
                                "  id=5     USB       DMPXK0AAAAAA\n"
                                "  id=8     USB       DMPXK0BBBBBB\n";
    const struct {
        std::vector<std::wstring> args;
        std::string last_line;
    } cases[] = {
        {{L"--usbmux-list"}, "[bridge] usbmux: would dial id=5 on port 27184\n"},
        {{L"--usbmux-list", L"--usbmux-serial=DMPXK0BBBBBB"},
         "[bridge] usbmux: would dial id=8 on port 27184\n"},
        // A Network entry is never dialled, not even by its serial.
        {{L"--usbmux-serial=f0e1d2c3b4a5", L"--usbmux-list"},
         "[bridge] usbmux: no eligible USB device (Network entries are WiFi sync, not a "
         "cable)\n"},
    };
    for (const auto& c : cases) {
        const auto [code, output] = Run(c.args, ServiceEnv());
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(output, listing + c.last_line);
    }
}

TEST_F(HostProgramWithUsbmux, UsbmuxListExitCodesWhenTheServiceIsAwayOrAnswersWrong) {
    auto [code, output] = Run({L"--usbmux-list"}, ServiceEnv(testing::UnusedLoopbackPort()));
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(output,
              "[bridge] usbmux: Apple Mobile Device Service is not reachable on 127.0.0.1:27015\n"
              "[bridge] usbmux: install the free Apple Devices app (or iTunes) to enable the iOS "
              "cable tier\n"
              "[bridge] usbmux: WiFi is unaffected - iOS clients can still connect over the "
              "LAN\n");

    service_.SetRawReply(testing::ReplyHeader(0x800001, 1));
    std::tie(code, output) = Run({L"--usbmux-list"}, ServiceEnv());
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(output, "[bridge] usbmux: enumeration failed (malformed reply)\n");

    service_.SetRawReply(std::nullopt);
    service_.SetFault(testing::FakeUsbmuxService::Fault::CloseInsideHeader);
    std::tie(code, output) = Run({L"--usbmux-list"}, ServiceEnv());
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(output, "[bridge] usbmux: enumeration failed (transport error)\n");
}

// --usbmux-serial= alone turns the tier on for the run and makes it dial that device. The device's
// app is not listening yet, so no tunnel comes up and nothing else is dialled.
TEST_F(HostProgramWithUsbmux, UsbmuxSerialRunsTheTierForThatDevice) {
    service_.SetConnectNumber(3);
    auto host = Start({L"--no-wifi", L"--usbmux-serial=DMPXK0BBBBBB"}, ServiceEnv());
    const std::string waiting =
        "[bridge] usbmux: device 8 (DMPXK0BBBBBB) attached, but nothing is listening on :27184 - "
        "tap \"Connect over USB\" in the app\n";
    const auto deadline = Clock::now() + milliseconds(20000);
    while (host->Output().find(waiting) == std::string::npos && Clock::now() < deadline) {
        Sleep(20);
    }
    const std::string output = host->Output();
    EXPECT_NE(output.find("[bridge] usbmux: watching Apple Mobile Device Service for a USB device "
                          "(dialing port 27184)\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find(waiting), std::string::npos) << output;
    bool connect_seen = false;
    for (const auto& request : service_.Requests()) {
        if (request.messageType != "Connect") continue;
        connect_seen = true;
        EXPECT_EQ(request.deviceId, "8");
        EXPECT_EQ(request.portNumber, "12394");
    }
    EXPECT_TRUE(connect_seen);
}

TEST_F(HostProgram, WaitPidDelaysOnlyForALiveProcess) {
    // Console mode waits for the quit signal: a process that does not end.
    auto live = Start({L"--no-wifi"});
    ASSERT_TRUE(live->started());
    const std::vector<uint32_t> pids{0, live->pid()};
    auto start = Clock::now();
    WaitForPreviousInstances(pids, milliseconds(300));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, milliseconds(250));
    EXPECT_LT(waited, milliseconds(5000));

    TerminateProcess(live->handle(), 1);
    ASSERT_TRUE(live->Wait(milliseconds(5000)));
    start = Clock::now();
    WaitForPreviousInstances(pids, milliseconds(15000));
    EXPECT_LT(Clock::now() - start, milliseconds(2000));

    // The program itself, with an id of 0 and an ended process, starts at once.
    start = Clock::now();
    const auto [code, output] =
        Run({L"--wait-pid=0", L"--wait-pid=" + std::to_wstring(live->pid()), L"--print-settings"});
    EXPECT_EQ(code, 0u);
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
}

// A stand-in for a running tray instance: the mutex, and optionally its window.
class RunningTrayStandIn {
public:
    RunningTrayStandIn() { mutex_ = CreateMutexW(nullptr, FALSE, kTrayInstanceMutex); }
    ~RunningTrayStandIn() {
        if (window_) DestroyWindow(window_);
        if (mutex_) CloseHandle(mutex_);
        UnregisterClassW(kTrayWindowClass, GetModuleHandleW(nullptr));
    }
    bool held() const { return mutex_ && GetLastError() != ERROR_ALREADY_EXISTS; }

    void CreateWindowToo() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kTrayWindowClass;
        RegisterClassW(&wc);
        window_ = CreateWindowExW(0, kTrayWindowClass, L"stand-in", 0, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    }
    HWND window() const { return window_; }

    static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == WM_COMMAND) commands_.push_back(LOWORD(wp));
        return DefWindowProcW(w, m, wp, lp);
    }
    static std::vector<unsigned> commands_;

private:
    HANDLE mutex_ = nullptr;
    HWND window_ = nullptr;
};
std::vector<unsigned> RunningTrayStandIn::commands_;

TEST_F(HostProgram, SecondTrayInstanceLeavesAtOnceButOneShotsStillRun) {
    RunningTrayStandIn running;
    ASSERT_TRUE(running.held());

    const auto [code, output] = Run({L"--tray"});
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(output, "");

    const auto [print_code, report] = Run({L"--tray", L"--print-settings"});
    EXPECT_EQ(print_code, 0u);
    EXPECT_EQ(report.rfind("[bridge] settings: resolved configuration\n", 0), 0u) << report;
}

TEST_F(HostProgram, SecondInstanceAsksTheRunningOneForTheConnectWindow) {
    RunningTrayStandIn running;
    ASSERT_TRUE(running.held());
    running.CreateWindowToo();
    ASSERT_NE(running.window(), nullptr);
    RunningTrayStandIn::commands_.clear();

    auto second = Start({L"--tray", L"--connect-window"});
    std::optional<DWORD> code;
    const auto deadline = Clock::now() + milliseconds(20000);
    while (!(code = second->Wait(milliseconds(20))) && Clock::now() < deadline) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(code, std::optional<DWORD>(0));
    EXPECT_EQ(RunningTrayStandIn::commands_, std::vector<unsigned>{kTrayCommandConnectWindow});
}

TEST_F(HostProgram, TrayModeRunsUntilItsWindowIsClosed) {
    WriteSettings("{\"tray\": true, \"audio\": [1]}");
    auto tray = Start({L"--tray", L"--wifi-only", L"--no-update-check"});
    const HWND window = WaitForTrayWindowOf(tray->pid());
    ASSERT_NE(window, nullptr) << tray->Output();

    // A second instance leaves at once while this one runs.
    const auto [second_code, second_output] = Run({L"--tray"});
    EXPECT_EQ(second_code, 0u);

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));

    const std::string log = WithoutCarriageReturns(ReadFileText(LogFile()));
    const std::string path = Utf16ToUtf8(SettingsFile().wstring());
    for (const std::string& line : std::vector<std::string>{
             "[bridge] quillspring AOA bridge starting in tray mode (driver 127.0.0.1:27184)\n",
             // The notes main made before the log existed reach it.
             "[bridge] settings: ignoring " + path +
                 " (malformed value for \"audio\"); using defaults\n",
             std::string("[bridge] settings: kept the unreadable file as settings.json.bad\n"),
             std::string(
                 "[bridge] running in session 1  (interactive — pen injection can reach this "
                 "desktop)\n"),
             std::string("[tray] icon added (start)\n"),
             std::string("[bridge] wifi-only: USB pump disabled\n"),
             std::string("[update] check off (settings: updateCheck=false)\n"),
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    }
    EXPECT_EQ(FindTrayWindowOf(tray->pid()), nullptr);
}

// The update checker against a manifest served on 127.0.0.1: the verdict and the newer version
// are logged, and Quit is not held by the checker's day-long wait.
TEST_F(HostProgram, TrayModeChecksForUpdatesAndStillQuitsAtOnce) {
    LocalHttpServer server;
    server.Answer(LocalHttpServer::Ok(
        "{\"min_client\": 5, \"windows\": {\"version\": \"1.0.18\", \"url\": \"" +
        std::string(kUpdateDownloadOrigin) + "dl\"}}"));
    const std::string url = server.Url("/get/quillspring/latest.json");
    auto tray = Start({L"--tray", L"--wifi-only"},
                      {{L"QUILLSPRING_UPDATE_CHECK", L"1"},
                       {L"QUILLSPRING_UPDATE_URL", std::wstring(url.begin(), url.end())},
                       {L"QUILLSPRING_UPDATE_DELAY_SEC", L"0"}});
    const HWND window = WaitForTrayWindowOf(tray->pid());
    ASSERT_NE(window, nullptr) << tray->Output();

    const std::string available =
        "[update] 1.0.18 available (running 1.0.17): " + std::string(kUpdateDownloadOrigin) +
        "dl\n";
    const auto deadline = Clock::now() + milliseconds(20000);
    std::string log;
    while ((log = WithoutCarriageReturns(ReadFileText(LogFile()))).find(available) ==
               std::string::npos &&
           Clock::now() < deadline) {
        Sleep(50);
    }
    EXPECT_NE(log.find("[update] handshake verdict: host update 1 1.0.18, min_client 5\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(available), std::string::npos) << log;
    EXPECT_NE(server.LastRequest().find("GET /get/quillspring/latest.json HTTP/1.1"),
              std::string::npos);

    const auto closed_at = Clock::now();
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));
    EXPECT_LT(Clock::now() - closed_at, milliseconds(10000));
}

// Opens the menu as a right click on the icon does and presses the keys in it.
void ChooseFromTrayMenu(HWND tray, const std::vector<WORD>& keys) {
    PostMessageW(tray, kTrayCallback, 1, WM_RBUTTONUP);
    EXPECT_TRUE(PressKeysInMenu(GetWindowThreadProcessId(tray, nullptr), keys))
        << "the tray's menu did not open, or did not close";
}

bool WaitForLogLine(const fs::path& log, const std::string& line) {
    const auto deadline = Clock::now() + milliseconds(10000);
    while (Clock::now() < deadline) {
        if (WithoutCarriageReturns(ReadFileText(log)).find(line) != std::string::npos) return true;
        Sleep(100);
    }
    return false;
}

TEST_F(HostProgram, TrayMenuFlipsAQuickToggleIntoTheSettingsFileAndQuits) {
    auto tray = Start({L"--tray", L"--wifi-only"});
    const HWND window = WaitForTrayWindowOf(tray->pid());
    ASSERT_NE(window, nullptr) << tray->Output();

    // From the bottom: Quit, Settings, Start when I sign in, Quick toggles; into it, past its
    // note, onto "Pen input".
    ChooseFromTrayMenu(window, {VK_UP, VK_UP, VK_UP, VK_UP, VK_RIGHT, VK_DOWN, VK_RETURN});
    EXPECT_TRUE(WaitForLogLine(LogFile(), "[bridge] settings: stylus -> off\n"))
        << ReadFileText(LogFile());
    // The line is logged just before the file is written.
    std::string saved;
    for (const auto until = Clock::now() + milliseconds(5000);
         (saved = ReadFileText(SettingsFile())).find("\"stylus\": false") == std::string::npos &&
         Clock::now() < until;) {
        Sleep(50);
    }
    EXPECT_NE(saved.find("\"stylus\": false"), std::string::npos) << saved;

    // Escape leaves the menu without a command.
    ChooseFromTrayMenu(window, {VK_ESCAPE});
    ASSERT_FALSE(tray->Wait(milliseconds(500)).has_value());

    ChooseFromTrayMenu(window, {VK_UP, VK_RETURN});
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));
    EXPECT_EQ(FindTrayWindowOf(tray->pid()), nullptr);
}

// The update's download, as its menu item and the update balloon's click ask for it, on the test
// build: the manifest's address reaches the opener once, and the log says it was opened.
TEST_F(HostProgram, TheDownloadCommandOpensTheAvailableUpdatesAddress) {
    const std::string download = std::string(kUpdateDownloadOrigin) + "get/quillspring/1.0.18";
    LocalHttpServer server;
    server.Answer(LocalHttpServer::Ok("{\"windows\": {\"version\": \"1.0.18\", \"url\": \"" +
                                      download + "\"}}"));
    const std::string manifest = server.Url("/get/quillspring/latest.json");
    const fs::path opens = local_app_data_ / "shell-opens.txt";
    auto tray =
        StartTestBuild({L"--tray", L"--wifi-only"},
                       {{L"QUILLSPRING_UPDATE_CHECK", L"1"},
                        {L"QUILLSPRING_UPDATE_URL", std::wstring(manifest.begin(), manifest.end())},
                        {L"QUILLSPRING_UPDATE_DELAY_SEC", L"0"},
                        {testing::kShellOpensFileVariable, opens.wstring()}});
    const HWND window = WaitForTrayWindowOf(tray->pid());
    ASSERT_NE(window, nullptr) << tray->Output();
    ASSERT_TRUE(WaitForLogLine(TestBuildLogFile(),
                               "[update] 1.0.18 available (running 1.0.17): " + download + "\n"))
        << ReadFileText(TestBuildLogFile());

    PostMessageW(window, WM_COMMAND, kCmdDownloadUpdate, 0);
    EXPECT_TRUE(WaitForLogLine(TestBuildLogFile(), "[update] tray: opened " + download + "\n"))
        << ReadFileText(TestBuildLogFile());
    EXPECT_EQ(ReadFileText(opens), download + "\n");

    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));
}

// What the console shows, as text.
std::wstring ConsoleText(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(console, &info)) return {};
    std::wstring text(static_cast<size_t>(info.dwSize.X) * (info.dwCursorPosition.Y + 1), L' ');
    DWORD got = 0;
    ReadConsoleOutputCharacterW(console, text.data(), static_cast<DWORD>(text.size()), COORD{0, 0},
                                &got);
    text.resize(got);
    return text;
}

TEST_F(HostProgram, ConsoleModeEndsOnCtrlC) {
    // A console of our own, shared with the child: a control event reaches the processes attached
    // to it. The child writes to it too (under Wine, a child whose output is redirected gets no
    // control events), and this test ignores the Ctrl+C it sends to the whole console. Under Wine
    // a program started from a pipe holds a console without a window; it is given up first.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);

    auto console = Start({L"--no-wifi"}, {}, false);
    // Only now: a child inherits the ignoring of Ctrl+C.
    SetConsoleCtrlHandler(nullptr, TRUE);
    const auto deadline = Clock::now() + milliseconds(20000);
    while (ConsoleText(screen).find(L"[bridge] running in session") == std::wstring::npos &&
           Clock::now() < deadline) {
        Sleep(20);
    }
    const std::wstring shown = ConsoleText(screen);
    EXPECT_NE(shown.find(L"[bridge] quillspring AOA bridge starting (driver 127.0.0.1:27184)"),
              std::wstring::npos)
        << Utf16ToUtf8(shown);
    EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
    EXPECT_EQ(console->Wait(milliseconds(20000)), std::optional<DWORD>(0));

    SetConsoleCtrlHandler(nullptr, FALSE);
    CloseHandle(screen);
    FreeConsole();
}

// --- The pair window and the network checks, in the real program ---

// The elevated child's own run: its result line and exit code agree (under Wine every network
// reads Public and SetCategory is refused, so a PC with a default gateway fails here).
TEST_F(HostProgram, MakeNetworkPrivatePrintsItsResultAndExitsByIt) {
    const auto [code, output] = Run({L"--make-network-private"});
    if (code == 0) {
        EXPECT_NE(output.find("[network] make-private: "), std::string::npos) << output;
        EXPECT_NE(output.find(" network(s) changed\n"), std::string::npos) << output;
    } else {
        EXPECT_EQ(code, 1u);
        EXPECT_NE(output.find("[network] make-private failed: "), std::string::npos) << output;
    }
    if (!ListGatewayAdapterIds(ReadLanAdapters()).empty()) {
        EXPECT_NE(output.find("\"\" -> Private FAILED (0x80004001)"), std::string::npos) << output;
    }
}

HWND WaitForWindowOf(DWORD pid, const wchar_t* window_class, int ms) {
    const auto deadline = Clock::now() + milliseconds(ms);
    while (Clock::now() < deadline) {
        if (HWND w = FindTrayWindowOf(pid, window_class); w && IsWindowVisible(w)) return w;
        Sleep(50);
    }
    return nullptr;
}

std::string RegexEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".?*+()[]{}|^$\\").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// What the screen shows of the window once `shown` holds of it, or at the deadline. RedrawWindow
// has the window painted before it returns, even in another process (the paint is sent to the
// window's thread); but Wine puts a paint on the screen only when that thread next waits for
// messages, so the capture is taken again until the picture is there.
ScreenPixels CaptureWhenShown(HWND window, const std::function<bool(const ScreenPixels&)>& shown) {
    const auto deadline = Clock::now() + milliseconds(10000);
    for (;;) {
        RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        ScreenPixels image = CaptureClient(window);
        if (shown(image) || Clock::now() >= deadline) return image;
        Sleep(20);
    }
}

// Whether any pixel of the area (device pixels) has one of the colours.
bool ShowsAnyOf(const ScreenPixels& image, std::initializer_list<ColorRef> colours, RECT area) {
    for (const ColorRef c : colours) {
        const uint32_t rgb = (RedOf(c) << 16) | (GreenOf(c) << 8) | BlueOf(c);
        for (int y = std::max(0L, area.top); y < std::min<long>(area.bottom, image.height); ++y) {
            for (int x = std::max(0L, area.left); x < std::min<long>(area.right, image.width);
                 ++x) {
                if (image.At(x, y) == rgb) return true;
            }
        }
    }
    return false;
}

// --connect-window at start opens the connect window; its code, read back by zbarimg in the
// ctest check, is this PC's pairing address on the run's port with a 32-byte key (the key is the
// run's secret and is printed nowhere).
TEST_F(HostProgram, ConnectWindowAtStartShowsThePairingCode) {
    const uint16_t port = FreeLoopbackPort();
    auto tray = Start({L"--tray", L"--connect-window"},
                      {{L"QUILLSPRING_WIFI_PORT", std::to_wstring(port)}});
    const HWND window = WaitForWindowOf(tray->pid(), kPairWindowClass, 20000);
    ASSERT_NE(window, nullptr) << tray->Output();
    wchar_t title[128] = {};
    GetWindowTextW(window, title, 128);
    EXPECT_EQ(std::wstring(title), L"QuillSpring \u2014 Connect a device");
    const std::string address = PickLanIPv4(ReadLanAdapters());
    AllowSetForegroundWindow(tray->pid());
    SetForegroundWindow(window);
    // The code's dark modules, or the text that says there is no code, in either theme.
    const RECT everywhere{0, 0, LONG_MAX, LONG_MAX};
    const ScreenPixels image = CaptureWhenShown(window, [&](const ScreenPixels& shown) {
        return address.empty()
                   ? ShowsAnyOf(shown, {PaletteFor(false).warning, PaletteFor(true).warning},
                                everywhere)
                   : ShowsAnyOf(shown, {kQrDark}, everywhere);
    });
    EXPECT_TRUE(SaveBmp(image, "connect-window-qr.bmp"));
    const std::string url_start = std::string(kPairingPageBase) + "/pair?v=1&h=" + address +
                                  "&p=" + std::to_string(port) + "#k=";
    std::ofstream("connect-window-qr.expected", std::ios::binary)
        << (address.empty() ? std::string("regex:no code without a LAN address")
                            : "regex:" + RegexEscaped(url_start) + "[A-Za-z0-9_-]{43}");
    const HWND tray_window = WaitForTrayWindowOf(tray->pid());
    ASSERT_NE(tray_window, nullptr);
    PostMessageW(tray_window, WM_COMMAND, 1004, 0); // Quit
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));
    const std::string log = WithoutCarriageReturns(ReadFileText(LogFile()));
    EXPECT_NE(log.find("[bridge] tray: connect window requested\n"), std::string::npos) << log;
}

// The whole failure path for real: the tray's check finds the Public network (under Wine every
// network is a nameless Public one and the firewall query fails, so it counts as blocking), the
// blocked window opens by itself beside the pair window, "Make it private" runs this program
// elevated, the child fails, and the window shows the failure text in the warning colour.
TEST_F(HostProgram, MakeItPrivateRunsTheHostElevatedAndShowsItsFailure) {
    if (ListGatewayAdapterIds(ReadLanAdapters()).empty()) {
        GTEST_SKIP() << "no adapter with a default gateway: no Public network to block";
    }
    auto tray = Start({L"--tray", L"--connect-window"});
    const HWND blocked = WaitForWindowOf(tray->pid(), kNetworkBlockedClass, 30000);
    ASSERT_NE(blocked, nullptr) << WithoutCarriageReturns(ReadFileText(LogFile()));
    AllowSetForegroundWindow(tray->pid());
    SetForegroundWindow(blocked);
    const int dpi = GetWindowDpi(blocked);
    // The body's text is muted while it names the networks, in the warning colour once it tells
    // the failure; either theme.
    const RECT body{LogicalToDevice(28, dpi), LogicalToDevice(62, dpi), LogicalToDevice(452, dpi),
                    LogicalToDevice(120, dpi)};
    const auto body_in = [&body](ColorRef (*colour)(bool dark)) {
        return [&body, colour](const ScreenPixels& image) {
            return ShowsAnyOf(image, {colour(false), colour(true)}, body);
        };
    };
    const auto muted = [](bool dark) { return PaletteFor(dark).muted; };
    const auto warning = [](bool dark) { return PaletteFor(dark).warning; };
    const ScreenPixels first = CaptureWhenShown(blocked, body_in(muted));
    EXPECT_TRUE(body_in(muted)(first)) << "the body names the networks first";
    EXPECT_FALSE(body_in(warning)(first)) << "the body names the networks first";
    // The click lands on the window once it is in front.
    for (const auto until = Clock::now() + milliseconds(10000);
         GetForegroundWindow() != blocked && Clock::now() < until;) {
        Sleep(20);
    }
    ClickClientPoint(blocked, POINT{LogicalToDevice(349, dpi), LogicalToDevice(484, dpi)});

    const std::string exited = "[network] make-private: helper exited 1\n";
    const auto deadline = Clock::now() + milliseconds(30000);
    std::string log;
    while ((log = WithoutCarriageReturns(ReadFileText(LogFile()))).find(exited) ==
               std::string::npos &&
           Clock::now() < deadline) {
        Sleep(100);
    }
    EXPECT_NE(log.find("[network] blocked window shown\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[network] blocked window: make private\n"), std::string::npos) << log;
    EXPECT_NE(log.find(exited), std::string::npos) << log;
    const ScreenPixels failed = CaptureWhenShown(blocked, body_in(warning));
    EXPECT_TRUE(body_in(warning)(failed)) << "the failure text";
    (void)SaveBmp(failed, "network-blocked-failed.bmp");

    PostMessageW(WaitForTrayWindowOf(tray->pid()), WM_COMMAND, 1004, 0);
    EXPECT_EQ(tray->Wait(milliseconds(20000)), std::optional<DWORD>(0));
}

} // namespace
} // namespace quillspring
