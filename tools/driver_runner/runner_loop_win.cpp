#include "tools/driver_runner/runner_loop_win.h"

#include <cstdio>
#include <mutex>

namespace quillspring::runner {
namespace {

std::mutex g_outputMutex;
HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
    SetEvent(g_stop);
    return TRUE;
}

// The watcher owns its command: the thread may outlive every other object of the run.
DWORD WINAPI ReadStandardInput(void* parameter) {
    const auto* command = static_cast<std::function<void(std::string_view)>*>(parameter);
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        const std::string_view text(line);
        if (text.substr(0, 4) == "quit") break;
        if (*command) (*command)(text);
    }
    delete command;
    SetEvent(g_stop);
    return 0;
}

} // namespace

void Print(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintLine(std::string_view line) {
    std::lock_guard<std::mutex> lock(g_outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

FARPROC LoadDriverEntry(const std::wstring& path) {
    const HMODULE driver = LoadLibraryW(path.c_str());
    const FARPROC entry = driver ? GetProcAddress(driver, "FxDriverEntryUm") : nullptr;
    if (!entry) {
        std::fprintf(stderr, "[runner] cannot load the driver %ls (err=%lu)\n", path.c_str(),
                     GetLastError());
    }
    return entry;
}

void TakeStopRequests() {
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

HANDLE StopEvent() {
    return g_stop;
}

bool WatchStandardInput(std::function<void(std::string_view line)> command) {
    auto* owned = new std::function<void(std::string_view)>(std::move(command));
    const HANDLE watcher = CreateThread(nullptr, 0, ReadStandardInput, owned, 0, nullptr);
    if (!watcher) {
        const DWORD error = GetLastError();
        delete owned;
        SetLastError(error);
        return false;
    }
    CloseHandle(watcher);
    return true;
}

void WaitForStop() {
    WaitForSingleObject(g_stop, INFINITE);
}

void PrintViolations(const std::vector<std::string>& violations) {
    for (const std::string& violation : violations)
        PrintLine("[runner] framework rule broken: " + violation);
}

} // namespace quillspring::runner
