/*
 * Implements the process-wide quit signal, the accessor for the shared host record, and two
 * helpers that write through that record. The first helper logs a startup line and keeps it in the
 * notes. The second writes the live settings to the settings file unless saves are blocked. The
 * record is created on the first call to the accessor.
 */
#include "host/startup/host_state.h"

#include "host/base/log.h"

namespace quillspring {

void QuitSignal::Set() {
    {
        // The flag is stored under the mutex so that a waiter cannot see false, miss the notify,
        // and then sleep forever.
        std::lock_guard<std::mutex> lock(mutex_);
        set_.store(true);
    }
    changed_.notify_all();
}

void QuitSignal::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return set_.load(); });
}

bool QuitSignal::WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return set_.load(); });
}

HostProcessState& HostState() {
    // Never destroyed: the update checker's thread is not joined and may still wait on `quit`
    // while static destructors run at exit.
    static HostProcessState* const state = new HostProcessState();
    return *state;
}

void NoteStartupLine(const std::string& text) {
    HostLog("%s\n", text.c_str());
    HostState().startup_notes.Update([&](std::string& notes) { notes += text + "\n"; });
}

bool SaveLiveSettingsFile() {
    HostProcessState& state = HostState();
    const std::filesystem::path path = SettingsFilePath();
    // When blocked, the function returns false and writes nothing.
    if (state.settings_save_blocked.load()) {
        HostLog("[bridge] settings: not saving over %s: it could not be used at start and no copy "
                "of it was kept\n",
                PathToUtf8(path).c_str());
        return false;
    }
    return SaveSettingsFile(path, state.live_settings.Snapshot());
}

} // namespace quillspring
