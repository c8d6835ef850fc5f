// The elevated make-private run: this program started again with "runas" and
// --make-network-private, awaited on a waiter thread that the helper owns. One run at a time; the
// waiter is joined before the next run and when the helper goes (the tray's end), and waits on the
// child's process handle or the helper's stop event, so quitting never waits the full minute.
// When the run ends the result (MakePrivateResult) is posted to the tray.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "host/netcheck/public_network_check.h"

namespace quillspring {

struct MakePrivateLauncher {
    // Starts the run; true with the child's process handle (which may be null) or false with the
    // last error. Tests never start a copy of themselves: that would run their tests again.
    std::function<bool(HANDLE& process, DWORD& error)> launch;
    std::function<void(MakePrivateResult result)> post_result;
    DWORD wait_ms = 60000;
};

class MakePrivateHelper {
public:
    explicit MakePrivateHelper(MakePrivateLauncher launcher);
    ~MakePrivateHelper();
    MakePrivateHelper(const MakePrivateHelper&) = delete;
    MakePrivateHelper& operator=(const MakePrivateHelper&) = delete;

    // Starts a run unless one is running; false then.
    bool Start();
    bool Running() const { return running_.load(); }
    // Wakes a waiting run and joins it (it still posts its result).
    void Stop();

private:
    void Run();

    MakePrivateLauncher launcher_;
    std::atomic<bool> running_{false};
    HANDLE stop_event_;
    std::thread waiter_;
};

// The launch the host makes: ShellExecuteExW "runas" of this program (its full path, however long)
// with --make-network-private, hidden, without the shell's error box.
bool LaunchElevatedCopy(const std::wstring& program, const std::wstring& parameters,
                        HANDLE& process, DWORD& error);

// The process's helper (real launcher, posting MakePrivateDone to the tray window).
MakePrivateHelper& ProcessMakePrivateHelper();
void StartMakePrivateHelper();
bool MakePrivateRunning();

} // namespace quillspring
