/*
 * Starts RunUpdateChecks on a detached Win32 thread. The config, hooks and state pointer are
 * packed into a heap CheckerJob, and ownership of the job passes to the thread once CreateThread
 * succeeds.
 */
#include <windows.h>

#include <memory>

#include "host/base/log.h"
#include "host/update/update_checker.h"

namespace quillspring {
namespace {

struct CheckerJob {
    UpdateCheckerConfig config;
    UpdateCheckerHooks hooks;
    UpdateState* state;
};

DWORD WINAPI UpdateCheckerThread(void* parameter) {
    // The thread frees the job when RunUpdateChecks returns.
    const std::unique_ptr<CheckerJob> job(static_cast<CheckerJob*>(parameter));
    RunUpdateChecks(job->config, job->hooks, *job->state);
    return 0;
}

} // namespace

bool StartUpdateCheckerThread(UpdateCheckerConfig config, UpdateCheckerHooks hooks,
                              UpdateState& state) {
    auto job =
        std::make_unique<CheckerJob>(CheckerJob{std::move(config), std::move(hooks), &state});
    const HANDLE thread = CreateThread(nullptr, 0, UpdateCheckerThread, job.get(), 0, nullptr);
    if (!thread) return LogWin32Failure("[update]", "CreateThread", GetLastError());
    // Released only after CreateThread succeeded; on failure the unique_ptr still frees the job.
    job.release(); // the thread owns it now
    // Closing the handle leaves the thread to end on its own; nothing waits for it.
    CloseHandle(thread);
    return true;
}

} // namespace quillspring
