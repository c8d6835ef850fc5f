/*
 * Starts a program with CreateProcessW, handing down no handles, and returns its id or the
 * system's error without waiting for it.
 */
#include "host/shell/process_runner_win.h"

#include <windows.h>

namespace quillspring {

ProcessStart StartProcess(std::wstring_view command_line, ChildWindow window) {
    // CreateProcessW may write into the command line it is given.
    std::wstring line(command_line);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = window == ChildWindow::NoConsole ? CREATE_NO_WINDOW : 0;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi)) {
        const DWORD error = GetLastError();
        // A failure with no last error set still reports ERROR_GEN_FAILURE, so a failed start
        // never carries error 0.
        return {false, 0, error != 0 ? error : ERROR_GEN_FAILURE};
    }
    // The child runs on; after this it is known only by its id.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {true, pi.dwProcessId, 0};
}

} // namespace quillspring
