// The foreground application that the host announces to devices. One watcher thread per process
// polls the foreground window's executable every 250 ms and records each change; every session's
// relay reads the current name and the change count to decide when to announce it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quillspring {

class ForegroundAppState {
public:
    // Stores the new name (already sanitised) and counts one change.
    void Record(std::string name);
    std::string Current() const;
    // 0 until the first name is known; never reset.
    uint32_t ChangeCount() const { return changes_.load(); }

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::atomic<uint32_t> changes_{0};
};

// A ForegroundApp message with the current name.
std::vector<uint8_t> ForegroundAppAnnouncement(const ForegroundAppState& state);

// One poll of the watcher: records name when it is not empty and differs from lastSeen.
void NoteForegroundApp(ForegroundAppState& state, std::string& lastSeen, std::string name);

// The watcher thread's body: polls currentAppName, then waits 250 ms, until waitForQuit (which
// waits up to the given time) says the process is quitting.
void RunForegroundAppWatcher(ForegroundAppState& state,
                             const std::function<std::string()>& currentAppName,
                             const std::function<bool(std::chrono::milliseconds)>& waitForQuit);

// The foreground window's executable name through SanitizeAppName; empty when any step fails.
// Windows only.
std::string ForegroundAppName();

} // namespace quillspring
