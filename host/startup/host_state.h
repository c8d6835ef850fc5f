// The host process's shared state: what main, the tray and the transports' threads read and
// write across the process. One record, created before main runs; each member carries its own
// lock or is atomic. Everything else belongs to a component and is passed by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "host/base/guarded.h"
#include "host/settings/live_settings.h"

namespace quillspring {

class ModeGuard;

// The process's one stop signal. It is set once, at shutdown, and never cleared. Loops poll it;
// a thread with nothing to do waits on it.
class QuitSignal {
public:
    void Set();
    bool IsSet() const { return set_.load(); }
    void Wait();
    // True when the signal was set within the time.
    bool WaitFor(std::chrono::milliseconds timeout);

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

struct HostProcessState {
    LiveSettings live_settings;      // defaults until main loads them
    LiveSettings settings_as_loaded; // the copy main takes right after the load
    // settings.json could not be used at start (unreadable or malformed).
    std::atomic<bool> settings_file_unreadable{false};
    // ... and no copy of it was kept, so saving would lose it: saves are refused for this run.
    std::atomic<bool> settings_save_blocked{false};
    std::atomic<bool> encryption_required{false};
    std::atomic<bool> usbmux_tier_on{false};
    QuitSignal quit;
    std::atomic<bool> connect_window_requested{false};
    // The tray window (an HWND); null outside the tray-mode run, and nothing is posted then.
    std::atomic<void*> tray_window{nullptr};
    Guarded<std::string> startup_notes;                // lines, each ending in a newline
    Guarded<std::filesystem::path> log_file;           // empty: output not redirected
    std::atomic<void*> single_instance_mutex{nullptr}; // kept open for the life of the process
    std::atomic<ModeGuard*> main_mode_guard{nullptr};
};

HostProcessState& HostState();
// The 64-bit tick count taken when the process started (for the support report's uptime).
uint64_t ProcessStartTick();

// Prints the text and a newline, and keeps both for the tray-mode log, which starts only after
// main has noted its settings and language lines.
void NoteStartupLine(const std::string& text);

// Saves the live settings to settings.json, unless the file could not be used at start and no
// copy of it was kept (then the user's file would be lost, and the save is refused and logged).
[[nodiscard]] bool SaveLiveSettingsFile();

} // namespace quillspring
