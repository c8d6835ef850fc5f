/*
 * Keeps the latest foreground application name under a mutex, next to an atomic change counter,
 * and runs the polling loop that feeds it. NoteForegroundApp drops empty and repeated names for
 * its watcher, so the counter rises only on a real change. Readers take the name through Current
 * or ForegroundAppAnnouncement.
 */
#include "host/stream/foreground_app.h"

#include "host/base/log.h"
#include "host/stream/host_messages.h"

namespace quillspring {

void ForegroundAppState::Record(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
    // The count rises while the lock is held, after the name is stored; a reader that sees the new
    // count and then calls Current gets this name or a later one.
    changes_.fetch_add(1);
}

std::string ForegroundAppState::Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

std::vector<uint8_t> ForegroundAppAnnouncement(const ForegroundAppState& state) {
    return MakeForegroundAppMessage(state.Current());
}

void NoteForegroundApp(ForegroundAppState& state, std::string& lastSeen, std::string name) {
    // An empty name from a failed lookup leaves lastSeen unchanged, so the polls "a", "", "a"
    // record "a" only once.
    if (name.empty() || name == lastSeen) return;
    lastSeen = name;
    HostLog("[fg] foreground app: %s\n", name.c_str());
    state.Record(std::move(name));
}

void RunForegroundAppWatcher(ForegroundAppState& state,
                             const std::function<std::string()>& currentAppName,
                             const std::function<bool(std::chrono::milliseconds)>& waitForQuit) {
    std::string lastSeen;
    // A zero wait checks for quitting before the first poll, so a watcher told to quit at once
    // never polls.
    if (waitForQuit(std::chrono::milliseconds(0))) return;
    do {
        NoteForegroundApp(state, lastSeen, currentAppName());
    } while (!waitForQuit(std::chrono::milliseconds(250)));
}

} // namespace quillspring
