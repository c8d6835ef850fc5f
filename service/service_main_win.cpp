// The service under the Service Control Manager and in the console.
//
// The dispatcher runs the control handler on the main thread and ServiceMain on a thread of its
// own (as Wine's manager does too). Windows ends a console process as soon as the console handler
// returns from a close, log-off or shutdown event, so for those the handler waits for the run
// body's teardown (phones given back) within the time Windows allows.
#include "service/service_main_win.h"

#include <atomic>
#include <vector>

#include "common/ui_strings.h"
#include "service/service_log.h"
#include "service/service_log_win.h"

namespace quillspring::keeper {
namespace {

// Windows gives a console close about 5 s before it ends the process.
constexpr DWORD kConsoleCloseWaitMs = 4500;

struct ProcessState {
    ServiceStatusReporter reporter;
    std::atomic<StopSignal*> stop{nullptr};
    std::atomic<bool> system_shutdown{false};
    SERVICE_STATUS_HANDLE status_handle = nullptr;
    HANDLE run_done = nullptr; // console runs: set when the run body has returned
    const KeeperProgram* program = nullptr;
};

ProcessState& State() {
    static ProcessState state;
    return state;
}

void SendStatus(const ServiceStatusRecord& record) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = record.state;
    status.dwControlsAccepted = record.controls_accepted;
    status.dwWin32ExitCode = record.exit_code;
    status.dwCheckPoint = record.checkpoint;
    status.dwWaitHint = record.wait_hint;
    if (State().status_handle) SetServiceStatus(State().status_handle, &status);
}

DWORD WINAPI ServiceCtrlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    ProcessState& s = State();
    ControlContext context{s.reporter, s.stop, s.system_shutdown};
    return HandleServiceControl(control, context);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
    ProcessState& s = State();
    s.status_handle = RegisterServiceCtrlHandlerExW(kServiceName, ServiceCtrlHandler, nullptr);
    if (!s.status_handle) return;
    s.reporter.SetSender(SendStatus);
    s.reporter.Report(kStateStartPending, 0, kStartPendingHintMs);
    EventStopSignal stop;
    if (!stop.valid()) {
        s.reporter.Report(kStateStopped, GetLastError(), 0);
        return;
    }
    s.stop.store(&stop);
    s.reporter.Report(kStateRunning, 0, 0);
    RunDeviceHost(s.program->parts, stop, s.system_shutdown,
                  [&] { s.reporter.ReportStopProgress(); });
    s.stop.store(nullptr);
    s.reporter.Report(kStateStopped, 0, 0);
}

BOOL WINAPI ConsoleCtrlHandler(DWORD type) {
    ProcessState& s = State();
    if (StopSignal* stop = s.stop.load()) stop->Set();
    const bool process_ends =
        type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (process_ends && s.run_done) WaitForSingleObject(s.run_done, kConsoleCloseWaitMs);
    return TRUE;
}

int RunAsService() {
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(kServiceName), ServiceMain},
        {nullptr, nullptr},
    };
    if (StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD err = GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) ConsolePrint("%s", kNotUnderScmHint);
    return 1;
}

// --console and --wintab-serve: a stop event, the console handler, the body, then clean-up.
int RunInConsole(const std::function<int(StopSignal&)>& body) {
    ProcessState& s = State();
    EventStopSignal stop;
    if (!stop.valid()) {
        const DWORD err = GetLastError();
        LogLine("CreateEvent failed: %lu", err);
        return err != 0 ? static_cast<int>(err) : 1;
    }
    s.run_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    s.stop.store(&stop);
    SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
    const int code = body(stop);
    s.stop.store(nullptr);
    if (s.run_done) SetEvent(s.run_done);
    return code;
}

int Install() {
    const std::wstring folder = ProductDataFolder();
    if (!folder.empty()) ResetFolderAccess(folder);
    auto scm = MakeWindowsServiceManager();
    InstallInputs inputs;
    inputs.own_path = ReadOwnModulePath;
    inputs.load_string = [](uint32_t id) { return LoadStringSystemChoice(id); };
    return static_cast<int>(InstallService(*scm, inputs));
}

int Uninstall(const DeviceHostParts& parts) {
    auto scm = MakeWindowsServiceManager();
    UninstallInputs inputs;
    inputs.sleep = [](uint32_t ms) { Sleep(ms); };
    inputs.parts = &parts;
    return static_cast<int>(UninstallService(*scm, inputs));
}

} // namespace

EventStopSignal::EventStopSignal() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
EventStopSignal::~EventStopSignal() {
    if (event_) CloseHandle(event_);
}
void EventStopSignal::Set() {
    SetEvent(event_);
}
bool EventStopSignal::IsSet() const {
    return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0;
}
bool EventStopSignal::Wait(uint32_t ms) {
    return WaitForSingleObject(event_, ms == kWaitForever ? INFINITE : ms) == WAIT_OBJECT_0;
}

OwnPath ReadOwnModulePath() {
    // A path that fills the buffer comes back cut with success; only a shorter one is whole.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::vector<wchar_t> buffer(size);
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return {{}, GetLastError()};
        if (n < size) return {std::wstring(buffer.data(), n), 0};
    }
    return {{}, ERROR_INSUFFICIENT_BUFFER};
}

int KeeperMain(std::span<const std::wstring> args, const KeeperProgram& program) {
    InitLogPath();
    const KeeperCommand command = ParseKeeperCommandLine(args);
    SetConsoleEcho(command.echo);
    State().program = &program;
    switch (command.action) {
    case KeeperAction::RunService:
        return RunAsService();
    case KeeperAction::Install:
        return Install();
    case KeeperAction::Uninstall:
        return Uninstall(program.parts);
    case KeeperAction::Console:
        return RunInConsole([&](StopSignal& stop) {
            RunDeviceHost(program.parts, stop, State().system_shutdown, {});
            return 0;
        });
    case KeeperAction::WintabServe:
        return RunInConsole([&](StopSignal& stop) {
            return program.wintab_action ? program.wintab_action(command.action, &stop) : 1;
        });
    case KeeperAction::WintabOn:
    case KeeperAction::WintabOff:
    case KeeperAction::WintabRepair:
    case KeeperAction::WintabStatus:
        return program.wintab_action ? program.wintab_action(command.action, nullptr) : 1;
    case KeeperAction::Usage:
        break;
    }
    ConsolePrint("%s", kUsageText);
    return 1;
}

} // namespace quillspring::keeper
