// Where the host's output goes: the session line, the tray-mode log file and the console.
#include <windows.h>

#include <cstdio>

#include "host/base/log.h"
#include "host/startup/host_main.h"
#include "host/startup/start_plan.h"

namespace quillspring {

void UnbufferedOutput() {
    // Without buffering, each write reaches the console or the log at once and in order.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

void StopTransports(const HostHooks& hooks) {
    if (hooks.shut_usb_driver_socket) hooks.shut_usb_driver_socket();
    if (hooks.stop_all_socket_sessions) hooks.stop_all_socket_sessions();
}

void WaitForPreviousInstances(std::span<const uint32_t> pids, std::chrono::milliseconds timeout) {
    for (uint32_t pid : pids) {
        // A zero id names no process and is skipped.
        if (pid == 0) continue;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (!process) continue; // already gone, or not ours to wait for
        // The timeout is per process, so several ids can together wait several times as long; an
        // expired wait is not reported.
        WaitForSingleObject(process, static_cast<DWORD>(timeout.count()));
        CloseHandle(process);
    }
}

void LogSessionId() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return;
    HostLog("[bridge] running in session %lu%s\n", static_cast<unsigned long>(session),
            session != 0 ? "  (interactive — pen injection can reach this desktop)"
                         : "  (!! session 0 — pen injection CANNOT reach the interactive desktop; "
                           "run the bridge in session 1)");
}

bool RedirectOutputToLog(const std::filesystem::path& path) {
    const std::wstring name = path.wstring();
    // Opening for append first checks the file is writable, so a failure here leaves both streams
    // where they were.
    FILE* probe = _wfopen(name.c_str(), L"a");
    if (!probe) return false;
    std::fclose(probe);
    // Flushing first sends pending output to its old destination rather than into the log.
    std::fflush(stdout);
    std::fflush(stderr);
    if (_wfreopen(name.c_str(), L"a", stdout)) {
        // Standard error's reopen result is not checked; the return value reflects standard output
        // only.
        _wfreopen(name.c_str(), L"a", stderr);
        return true;
    }
    // Standard output is closed by the failed reopen; give it somewhere harmless to go.
    _wfreopen(L"NUL", L"w", stdout);
    return false;
}

bool DetachConsole(const std::filesystem::path& log_path) {
    DWORD processes[2];
    const bool has_window = GetConsoleWindow() != nullptr;
    // The process count is only asked for when a console window exists; a buffer of two is enough
    // to tell whether anyone else shares it.
    const DWORD attached = has_window ? GetConsoleProcessList(processes, 2) : 0;
    if (!ShouldFreeConsole(has_window, attached, !log_path.empty())) return false;
    FreeConsole();
    // True only when there is a log path and standard output was redirected to it.
    return !log_path.empty() && RedirectOutputToLog(log_path);
}

} // namespace quillspring
