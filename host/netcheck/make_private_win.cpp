/*
 * Runs the elevated make-private child on a waiter thread and turns its end into a posted result.
 * Start claims the single run through running_, joins the previous waiter and resets the stop
 * event before starting Run. Run launches through the launcher and waits for the child or the stop
 * event, for at most wait_ms. It then reads the exit code, lets DecideMakePrivateOutcome pick the
 * log line and the result, and posts that result. The process-wide helper is a function-local
 * static whose destructor stops and joins any run.
 */
#include "host/netcheck/make_private_win.h"

#include <objbase.h>
#include <shellapi.h>

#include "host/base/log.h"
#include "host/startup/host_main.h"
#include "host/startup/host_state.h"
#include "host/tray/tray_ids.h"

namespace quillspring {

MakePrivateHelper::MakePrivateHelper(MakePrivateLauncher launcher)
    : launcher_(std::move(launcher)), stop_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

MakePrivateHelper::~MakePrivateHelper() {
    Stop();
    if (stop_event_) CloseHandle(stop_event_);
}

bool MakePrivateHelper::Start() {
    // exchange returns the old flag, so a caller arriving during a run sees true and starts
    // nothing.
    if (running_.exchange(true)) return false;
    if (waiter_.joinable()) waiter_.join(); // the last run, which has posted its result
    if (stop_event_) ResetEvent(stop_event_);
    waiter_ = std::thread([this] { Run(); });
    return true;
}

void MakePrivateHelper::Stop() {
    if (stop_event_) SetEvent(stop_event_);
    if (waiter_.joinable()) waiter_.join();
}

void MakePrivateHelper::Run() {
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    MakePrivateRun run;
    HANDLE process = nullptr;
    DWORD error = 0;
    run.launched = launcher_.launch && launcher_.launch(process, error);
    run.launch_error = error;
    // A launch that succeeds without a process handle skips the wait, and has_process stays false.
    if (run.launched && process) {
        run.has_process = true;
        const HANDLE waits[2] = {process, stop_event_};
        // The wait's result is not inspected, so after a stop or a timeout the exit code is read
        // from a child that may still be running.
        WaitForMultipleObjects(stop_event_ ? 2 : 1, waits, FALSE, launcher_.wait_ms);
        DWORD code = 1;
        // An exit code that cannot be read counts as 1.
        if (!GetExitCodeProcess(process, &code)) code = 1;
        run.exit_code = code;
        CloseHandle(process);
    }
    const MakePrivateOutcome outcome = DecideMakePrivateOutcome(run);
    if (!outcome.log_line.empty()) HostLog("%s", outcome.log_line.c_str());
    if (SUCCEEDED(com)) CoUninitialize();
    // Cleared before posting, so whoever receives the result already sees Running() as false, and
    // a new Start can claim the next run; that Start joins this thread first.
    running_.store(false);
    if (launcher_.post_result) launcher_.post_result(outcome.result);
}

bool LaunchElevatedCopy(const std::wstring& program, const std::wstring& parameters,
                        HANDLE& process, DWORD& error) {
    process = nullptr;
    // An empty program fails with ERROR_FILE_NOT_FOUND without calling the shell.
    if (program.empty()) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without FLAG_NO_UI a failed launch opens the shell's modal error box and the call blocks.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info)) {
        error = GetLastError();
        return false;
    }
    // hProcess exists because of SEE_MASK_NOCLOSEPROCESS, and the caller must close it.
    process = info.hProcess;
    return true;
}

MakePrivateHelper& ProcessMakePrivateHelper() {
    static MakePrivateHelper helper([] {
        MakePrivateLauncher launcher;
        launcher.launch = [](HANDLE& process, DWORD& error) {
            return LaunchElevatedCopy(ProgramPath().wstring(), L"--make-network-private", process,
                                      error);
        };
        // The tray window is read when posting: after the tray has gone nothing is posted.
        launcher.post_result = [](MakePrivateResult result) {
            if (void* window = HostState().tray_window.load()) {
                PostMessageW(static_cast<HWND>(window), kTrayMakePrivateDone,
                             static_cast<WPARAM>(result), 0);
            }
        };
        return launcher;
    }());
    return helper;
}

void StartMakePrivateHelper() {
    (void)ProcessMakePrivateHelper().Start();
}

bool MakePrivateRunning() {
    return ProcessMakePrivateHelper().Running();
}

} // namespace quillspring
