/*
 * Finds the foreground window's process, reads its image path with limited query rights and passes
 * it through SanitizeAppName. Each failing step returns an empty name, which the watcher skips.
 */
#include <windows.h>

#include "host/i18n/ui_strings.h"
#include "host/stream/foreground_app.h"
#include "host/stream/host_messages.h"

namespace quillspring {

std::string ForegroundAppName() {
    const HWND window = GetForegroundWindow();
    if (!window) return {};
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    if (processId == 0) return {};
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (!process) return {};
    wchar_t path[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    // length is in-out: on success it holds the characters written, without the terminator, which
    // bounds the wstring_view below.
    const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &length);
    // The handle is closed before ok is checked, so it is released on both paths.
    CloseHandle(process);
    if (!ok) return {};
    return SanitizeAppName(Utf16ToUtf8(std::wstring_view(path, length)));
}

} // namespace quillspring
