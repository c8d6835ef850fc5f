/*
 * Commits a client's requested resolution or refresh rate to the virtual display on one worker
 * thread, and on idle ticks applies the panel-native rule to a duplicated topology. Callers only
 * post requests under mutex_ and notify cv_. Run snapshots each request with TakeRequestLocked,
 * and Serve carries it out with the lock released around display calls, so new requests can still
 * arrive. Before committing, Serve waits a bounded time for the session's display id, and for full
 * commits also for the requested orientation. Both waits absorb newer requests, and all waits end
 * early once Stop runs.
 */
#include "host/display/mode_guard.h"

#include <vector>

#include "host/base/log.h"
#include "host/display/display_lookup.h"
#include "host/display/display_topology.h"
#include "host/display/mode_fit.h"

namespace quillspring {
namespace {

// Milliseconds: idle tick period, the target and orientation holds (polled every kGuardStepMs),
// the wait for the display, and the commit retry spacing.
constexpr uint32_t kIdleTickMs = 2000;
constexpr uint32_t kTargetGuardMs = 3000;
constexpr uint32_t kOrientationGuardMs = 1500;
constexpr uint32_t kGuardStepMs = 100;
constexpr uint32_t kDisplayWaitMs = 2400;
constexpr uint32_t kCommitAttempts = 3;
constexpr uint32_t kCommitRetryMs = 300;

unsigned U(uint32_t v) {
    return v;
}

bool Portrait(uint32_t width, uint32_t height) {
    return width < height;
}

std::optional<std::string> FindForCommit(const DisplayContext& context,
                                         const std::optional<Guid>& target) {
    std::optional<std::string> name = WaitForVirtualDisplay(context, target, kDisplayWaitMs);
    // A wait of nothing only asks whether the guard is stopping: then nothing was "not found".
    if (!name && context.Wait(0)) {
        HostLog("[mode] quillspring display not found (monitor attached?)\n");
    }
    return name;
}

// Tries each candidate rate up to three times, 300 ms apart.
bool SetFullMode(const DisplayContext& context, const std::string& name, DisplayMode mode,
                 uint32_t refreshHz) {
    // mode is a copy, so rewriting its rate leaves the caller's alone. Asking 120 Hz of a mode
    // listed at 60 tries 120 three times, then 60 three times, waiting 300 ms after each failure
    // including the last.
    for (const uint32_t candidate : RefreshCandidates(refreshHz, mode.refreshHz)) {
        mode.refreshHz = candidate;
        for (uint32_t attempt = 1; attempt <= kCommitAttempts; ++attempt) {
            const long rc = context.system.change_mode(name, ModeChangeKind::Full, mode);
            if (rc == 0) {
                HostLog("[mode] resolution commit OK %ux%u@%u orient=%u\n", U(mode.width),
                        U(mode.height), U(candidate), 0u);
                return true;
            }
            HostLog("[mode] commit %ux%u@%u orient=%u failed (%ld), attempt %d\n", U(mode.width),
                    U(mode.height), U(candidate), 0u, rc, static_cast<int>(attempt));
            // A false wait means Stop ran, so the remaining attempts are abandoned.
            if (!context.Wait(kCommitRetryMs)) return false;
        }
    }
    return false;
}

} // namespace

bool CommitClientResolution(const DisplayContext& context, uint32_t width, uint32_t height,
                            uint32_t refreshHz, const std::optional<Guid>& target) {
    // A zero side cannot be fitted, so it is refused before any display lookup.
    if (width == 0 || height == 0) return false;
    // When CloneGuard answers true, the commit is dropped.
    if (CloneGuard(context, target, "client-driven resolution commit")) return false;
    const std::optional<std::string> name = FindForCommit(context, target);
    if (!name) return false;
    const DisplaySystem& system = context.system;
    if (context.switches.mode_diag) {
        HostLog("[mode][diag] commit request client=%ux%u refresh=%u target=%s dev='%s'\n",
                U(width), U(height), U(refreshHz), target ? "container" : "first",
                LogText(*name).c_str());
        DumpDisplayModes(system, *name, "entry");
    }
    // An unreadable current mode becomes all zeros. A best fit never has a zero side, so this
    // forces the full-commit path.
    const DisplayMode current = system.current_mode(*name).value_or(DisplayMode{});
    const std::vector<DisplayMode> modes = system.modes(*name);
    const std::optional<size_t> bestIndex = BestFitIndex(modes, width, height);
    if (!bestIndex) {
        HostLog("[mode] no enumerable quillspring modes\n");
        if (context.switches.mode_diag) {
            DumpDisplayModes(system, *name, "resolved");
            DumpAttachedDisplays(system, "scan");
        }
        return false;
    }
    const DisplayMode& best = modes[*bestIndex];
    // The cap uses the chosen mode's size, not the client's: a 3840x2160 best fit asked for 120 Hz
    // is committed at 60.
    uint32_t refresh = CapRefresh(best.width, best.height, refreshHz);
    // With the same size and no rotation only the rate can differ, so the refresh-only path is
    // taken; it vets the capped rate itself.
    if (best.width == current.width && best.height == current.height && current.orientation == 0) {
        HostLog("[mode] best-fit %ux%u orient=%u already current; refresh-only\n", U(best.width),
                U(best.height), 0u);
        return CommitRefreshOnly(context, best.width, best.height, refresh, target);
    }
    // An implausible rate, such as 0, falls back to the mode's own listed rate.
    if (!IsPlausibleRefresh(refresh)) refresh = best.refreshHz;
    DisplayMode mode = best;
    mode.orientation = 0;
    HostLog("[mode] client %ux%u (aspect %.3f, %s) -> committing quillspring %ux%u orient=%u (was "
            "%ux%u orient=%u)\n",
            U(width), U(height), static_cast<double>(width) / height,
            Portrait(best.width, best.height) ? "portrait" : "landscape", U(best.width),
            U(best.height), 0u, U(current.width), U(current.height), U(current.orientation));
    return SetFullMode(context, *name, mode, refresh);
}

bool CommitRefreshOnly(const DisplayContext& context, uint32_t width, uint32_t height,
                       uint32_t refreshHz, const std::optional<Guid>& target) {
    // This check comes before the clone guard and the display wait, so a bad rate costs no lookup.
    if (!IsPlausibleRefresh(refreshHz)) {
        HostLog("[mode] implausible refresh %u Hz; ignoring\n", U(refreshHz));
        return false;
    }
    if (CloneGuard(context, target, "refresh commit")) return false;
    const std::optional<std::string> name = FindForCommit(context, target);
    if (!name) return false;
    const std::string shown = LogText(*name);
    const std::optional<DisplayMode> current = context.system.current_mode(*name);
    if (!current) {
        HostLog("[mode] EnumDisplaySettings(%s) failed\n", shown.c_str());
        return false;
    }
    // A differing size is only logged; the current size is kept and only the rate changes.
    if (width != 0 && height != 0 && (width != current->width || height != current->height)) {
        HostLog("[mode] client res %ux%u != current %ux%u; committing refresh-only\n", U(width),
                U(height), U(current->width), U(current->height));
    }
    // An unchanged rate counts as success without calling change_mode.
    if (refreshHz == current->refreshHz) {
        HostLog("[mode] %s already at %u Hz; no change\n", shown.c_str(), U(refreshHz));
        return true;
    }
    DisplayMode mode = *current;
    mode.refreshHz = refreshHz;
    const long rc = context.system.change_mode(*name, ModeChangeKind::RefreshOnly, mode);
    if (rc != 0) {
        HostLog("[mode] ChangeDisplaySettingsEx(%u Hz) on %s failed (%ld)\n", U(refreshHz),
                shown.c_str(), rc);
        return false;
    }
    HostLog("[mode] %s -> %u Hz (was %u)\n", shown.c_str(), U(refreshHz), U(current->refreshHz));
    return true;
}

void ModeGuardIdleTick(const DisplayContext& context, const std::optional<Guid>& target) {
    // Idle ticks act only when the panel-native rule is on and cloned mode sets are not allowed.
    if (!context.switches.clone_panel_native || context.switches.allow_clone_modeset) return;
    const std::optional<DuplicateTopology> topology = QuerySharedSourceRect(context.system, target);
    // A duplicated topology gets the panel-native rule. Any other answer, including none, goes to
    // ResetPanelRuleWhenStale.
    if (topology && topology->duplicated) {
        ApplyPanelNativeRule(context, *topology);
        return;
    }
    ResetPanelRuleWhenStale(context);
}

// The context's clock and wait call back into this guard, so every wait made through context_ ends
// early and reports false once Stop runs. Without a supplied clock, SteadyGuardClock is used.
ModeGuard::ModeGuard(ModeGuardEnvironment environment)
    : environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : SteadyGuardClock()),
      context_{environment_.system, *environment_.topology, environment_.switches,
               [this] { return clock_.Now(); },
               [this](uint32_t ms) { return WaitUnlessStopped(ms); }} {}

ModeGuard::~ModeGuard() {
    Stop();
}

void ModeGuard::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Start while running is ignored. Because stop_ stays true after Stop, a stopped
    // guard never starts again.
    if (worker_.joinable() || stop_) return;
    worker_ = std::thread([this] { Run(); });
}

void ModeGuard::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // The join is skipped when Stop runs on the worker itself, since a thread cannot join itself.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ModeGuard::RequestClientMode(const ClientModeRequest& mode) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The fields are overwritten, so requests posted before the worker wakes collapse into the
        // latest one.
        width_ = mode.width;
        height_ = mode.height;
        refreshHz_ = mode.refreshHz;
        commitPending_ = true;
    }
    cv_.notify_all();
}

void ModeGuard::SetSessionDisplayId(const Guid& containerId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = containerId;
        ownDisplayKnown_ = true;
        // The pending or last request is committed again, now to the right display.
        if (width_ != 0 || height_ != 0 || refreshHz_ != 0) commitPending_ = true;
        // Learning the display id also asks for the extend, unless one is already pending or done.
        if (!extendDone_ && !extendRequested_) extendRequested_ = true;
    }
    cv_.notify_all();
}

void ModeGuard::RequestExtendOnce() {
    bool requested = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // extendDone_ is never cleared, so at most one extend is ever served. The notify is
        // skipped when nothing new was asked.
        if (!extendDone_ && !extendRequested_) requested = extendRequested_ = true;
    }
    if (requested) cv_.notify_all();
}

ModeGuardSettings ModeGuard::Settings() const {
    return environment_.settings ? environment_.settings() : ModeGuardSettings{};
}

std::optional<Guid> ModeGuard::TargetLocked() const {
    // The caller holds mutex_. An empty answer means no session display id has arrived yet.
    return ownDisplayKnown_ ? std::optional<Guid>(target_) : std::nullopt;
}

bool ModeGuard::WaitUnlessStopped(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (stop_) return false;
    // A wait of 0 only probes stop_. Otherwise true means the full time passed without Stop.
    if (ms == 0) return true;
    return !clock_.WaitFor(lock, cv_, ms, [this] { return stop_; });
}

bool ModeGuard::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
}

ModeGuard::Request ModeGuard::TakeRequestLocked() {
    Request request;
    // The extend is marked done as soon as it is taken, so requests arriving while it runs do not
    // queue a second one.
    request.extend = extendRequested_;
    if (extendRequested_) {
        extendRequested_ = false;
        extendDone_ = true;
    }
    request.commit = commitPending_;
    request.width = width_;
    request.height = height_;
    request.refreshHz = refreshHz_;
    request.target = TargetLocked();
    // Size and rate are copied even when no commit is pending; request.commit tells Serve whether
    // to use them.
    commitPending_ = false;
    return request;
}

void ModeGuard::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The result says whether the predicate came true. A plain timeout is an idle tick, run
        // with the lock released so callers are not blocked by display calls.
        const bool woken = clock_.WaitFor(
            lock, cv_, kIdleTickMs, [this] { return commitPending_ || extendRequested_ || stop_; });
        if (stop_) return;
        if (!woken) {
            const std::optional<Guid> target = TargetLocked();
            lock.unlock();
            ModeGuardIdleTick(context_, target);
            lock.lock();
            continue;
        }
        const Request request = TakeRequestLocked();
        // Serve returns with the lock held again. False means Stop arrived mid-request, and the
        // worker exits.
        if (!Serve(request, lock)) {
            HostLog("[mode] guard stopping; abandoning the %ux%u@%u request in progress\n",
                    U(request.width), U(request.height), U(request.refreshHz));
            return;
        }
    }
}

bool ModeGuard::Serve(Request request, std::unique_lock<std::mutex>& lock) {
    if (request.extend) {
        lock.unlock();
        ExtendTopology(context_, request.target);
        lock.lock();
        if (stop_) return false;
    }
    if (!request.commit) return true;
    // Without a known display, the commit waits up to 3000 ms for one and then goes ahead with no
    // target.
    if (!request.target && !HoldForTarget(request, lock)) return false;
    const ModeGuardSettings settings = Settings();
    // A request without a size (the tray's refresh command) can only ever change the rate.
    const bool full = settings.commit_res && request.width != 0 && request.height != 0;
    // Only full commits wait for the orientation; a rate change keeps the current size.
    if (full && !HoldForOrientation(request, lock)) return false;
    lock.unlock();
    if (full) {
        CommitClientResolution(context_, request.width, request.height, request.refreshHz,
                               request.target);
    } else {
        CommitRefreshOnly(context_, request.width, request.height, request.refreshHz,
                          request.target);
    }
    // stop_ is read once, so both the reposition and the return value follow the same answer.
    const bool stopped = Stopping();
    if (!stopped && Settings().reposition) RepositionDisplay(context_, request.target);
    lock.lock();
    return !stopped;
}

bool ModeGuard::HoldForTarget(Request& request, std::unique_lock<std::mutex>& lock) {
    HostLog("[mode] target guard: hold %ux%u until this session's DisplayId 0x0B\n",
            U(request.width), U(request.height));
    const uint64_t start = clock_.Now();
    // Polls in 100 ms steps until the display id arrives, Stop runs, or 3000 ms pass.
    while (!ownDisplayKnown_ && !stop_ && clock_.Now() - start < kTargetGuardMs) {
        clock_.WaitFor(lock, cv_, kGuardStepMs, [this] { return ownDisplayKnown_ || stop_; });
    }
    if (stop_) return false;
    request.target = TargetLocked();
    // A newer request that arrived during the hold replaces this one, so SetSessionDisplayId's
    // re-request is served here rather than as a second commit.
    if (commitPending_) {
        request.width = width_;
        request.height = height_;
        request.refreshHz = refreshHz_;
        commitPending_ = false;
    }
    HostLog("[mode] target guard: %ux%u -> %s after ~%u ms\n", U(request.width), U(request.height),
            request.target ? "own display" : "first display (no 0x0B)",
            static_cast<unsigned>(clock_.Now() - start));
    return true;
}

bool ModeGuard::HoldForOrientation(Request& request, std::unique_lock<std::mutex>& lock) {
    uint64_t start = clock_.Now();
    std::optional<uint64_t> heldSince;
    DisplaySize size;
    for (;;) {
        lock.unlock();
        // The size is read unlocked so requests can still be posted during the query.
        const std::optional<DisplaySize> read =
            GetCurrentDisplaySize(environment_.system, request.target);
        lock.lock();
        size = read.value_or(DisplaySize{});
        const bool sized = request.width != 0 && request.height != 0;
        const bool unknown = size.width == 0 || size.height == 0;
        // Holds while the size is unknown or the orientation differs: a 1080x2400 request waits
        // while the display reports 2400x1080.
        const bool hold = sized && (unknown || Portrait(size.width, size.height) !=
                                                   Portrait(request.width, request.height));
        // After 1500 ms the commit proceeds anyway, and true is still returned.
        if (!hold || clock_.Now() - start >= kOrientationGuardMs) break;
        if (!heldSince) {
            heldSince = clock_.Now();
            HostLog("[mode] orientation guard: hold %ux%u, display is %ux%u -> waiting for the "
                    "driver's re-cycle\n",
                    U(request.width), U(request.height), U(size.width), U(size.height));
        }
        clock_.WaitFor(lock, cv_, kGuardStepMs, [this] { return commitPending_ || stop_; });
        if (stop_) return false;
        // A newer request restarts the 1500 ms window. Its target is taken only when the session
        // display is known; otherwise the old target is kept.
        if (commitPending_) {
            request.width = width_;
            request.height = height_;
            request.refreshHz = refreshHz_;
            if (ownDisplayKnown_) request.target = target_;
            commitPending_ = false;
            start = clock_.Now();
            HostLog("[mode] orientation guard: superseded by %ux%u\n", U(request.width),
                    U(request.height));
        }
    }
    if (heldSince) {
        HostLog("[mode] orientation guard: %ux%u after %u ms (display %ux%u)\n", U(request.width),
                U(request.height), static_cast<unsigned>(clock_.Now() - *heldSince), U(size.width),
                U(size.height));
    }
    return true;
}

} // namespace quillspring
