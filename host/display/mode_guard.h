// Keeps a session's virtual monitor at the mode its device asks for. Requests come from the
// session's reading threads (ClientMode, DisplayId, the first Hello) or, for main's guard, the
// tray; the guard carries them out on its own worker, because each change waits for Windows: for
// the monitor to be plugged in, for a new orientation, for the mode set to succeed. The worker
// makes every display call with the guard's mutex released.
//
// Stop ends the worker at its next wait: a commit in progress is given up there (one log line),
// so a session's teardown never waits seconds for a monitor that is already gone. Stop joins;
// a second call does nothing. The destructor stops the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/guid.h"
#include "host/display/display_context.h"
#include "host/display/display_system.h"
#include "host/display/guard_clock.h"
#include "host/stream/session_parts.h"

namespace quillspring {

// The two settings read at each commit.
struct ModeGuardSettings {
    bool commit_res = true; // full mode changes (else the refresh rate only)
    bool reposition = true; // move the display to a non-negative position afterwards
};

struct ModeGuardEnvironment {
    DisplaySystem system;
    DisplayTopologyState* topology = nullptr; // the process's; must outlive the guard
    DisplaySwitches switches;
    std::function<ModeGuardSettings()> settings; // empty: the defaults
    GuardClock* clock = nullptr;                 // null: the steady clock
};

// The commits, on the calling thread; false when nothing was changed.
bool CommitClientResolution(const DisplayContext& context, uint32_t width, uint32_t height,
                            uint32_t refreshHz, const std::optional<Guid>& target);
bool CommitRefreshOnly(const DisplayContext& context, uint32_t width, uint32_t height,
                       uint32_t refreshHz, const std::optional<Guid>& target);
// The worker's idle tick: keeps a mirrored group at the panel's native mode.
void ModeGuardIdleTick(const DisplayContext& context, const std::optional<Guid>& target);

class ModeGuard final : public ISessionModeGuard {
public:
    explicit ModeGuard(ModeGuardEnvironment environment);
    ~ModeGuard() override;
    ModeGuard(const ModeGuard&) = delete;
    ModeGuard& operator=(const ModeGuard&) = delete;

    void Start() override;
    void Stop() override;
    void RequestClientMode(const ClientModeRequest& mode) override;
    void SetSessionDisplayId(const Guid& containerId) override;
    void RequestExtendOnce() override;

private:
    struct Request {
        bool extend = false;
        bool commit = false;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t refreshHz = 0;
        std::optional<Guid> target;
    };

    void Run();
    Request TakeRequestLocked();
    std::optional<Guid> TargetLocked() const;
    // False when a stop request ended it part-way.
    bool Serve(Request request, std::unique_lock<std::mutex>& lock);
    bool HoldForTarget(Request& request, std::unique_lock<std::mutex>& lock);
    bool HoldForOrientation(Request& request, std::unique_lock<std::mutex>& lock);
    bool WaitUnlessStopped(uint32_t ms);
    bool Stopping();
    ModeGuardSettings Settings() const;

    ModeGuardEnvironment environment_;
    GuardClock& clock_;
    DisplayContext context_;

    std::mutex mutex_; // guards what follows
    std::condition_variable cv_;
    bool commitPending_ = false;
    bool stop_ = false;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t refreshHz_ = 0;
    Guid target_;
    bool ownDisplayKnown_ = false;
    bool extendRequested_ = false;
    bool extendDone_ = false;

    std::thread worker_; // last: joined before the state it uses goes
};

} // namespace quillspring
