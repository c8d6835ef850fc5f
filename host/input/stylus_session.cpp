/*
 * Turns one device's pen and touch batches into input on the PC, with every step taken under the
 * input mutex. Each batch first checks whether the route settings changed, which releases every
 * route. It then starts the watchdog and records activity. Next it claims the shared owner slot.
 * Only then does the owned batch go through target adoption, injector arming, geometry remapping,
 * the pen-route choice (Wintab mouse or pen driver), the ring and the synthetic devices. A
 * watchdog thread wakes every 100 ms and runs the same settings check plus a silence rule. The
 * destructor stops that thread before taking the input mutex, then releases every route and
 * device.
 */
#include "host/input/stylus_session.h"

#include <chrono>

#include "host/base/log.h"

namespace quillspring {

namespace {

// A pen counts as silent 500 ms after the last batch, and a finger after 1000 ms; IsInputSilent
// compares with >=, so the limit itself already counts as silent.
constexpr uint64_t kPenSilentMs = 500;
constexpr uint64_t kFingerSilentMs = 1000;
constexpr auto kWatchdogWait = std::chrono::milliseconds(100);

// Sums pointers over every sample, not just the last; it is used only in the first-batch log line.
size_t PointerCount(const InputBatch& batch) {
    size_t count = 0;
    for (const InputSample& sample : batch.samples) count += sample.pointers.size();
    return count;
}

} // namespace

// Defaults give 1|2|4|16 = 0x17. pen_geom, inject_target and inject_display are left out, so
// changing them never triggers a route release.
uint8_t RouteBits(const StylusSettings& s) {
    return static_cast<uint8_t>((s.stylus ? 1 : 0) | (s.pen_hid ? 2 : 0) | (s.wintab ? 4 : 0) |
                                (s.wintab_mode ? 8 : 0) | (s.wintab_auto ? 16 : 0));
}

// Only the last sample decides. A finger counts whatever its flags, while any other tool counts
// only when in range or down. An empty batch yields both flags false.
InputActivityFlags ActivityOf(const InputBatch& batch) {
    InputActivityFlags flags;
    if (batch.samples.empty()) return flags;
    for (const PointerRecord& pointer : batch.samples.back().pointers) {
        if (pointer.tool == kPointerToolFinger) {
            flags.finger_present = true;
        } else if (pointer.flags & (kPointerFlagInRange | kPointerFlagDown)) {
            flags.pen_active = true;
        }
    }
    return flags;
}

// env_ is kept by reference, so the environment must outlive the session. The pen feed and ring
// exist only when their hooks are set; later code checks them for null.
StylusSession::StylusSession(const StylusEnvironment& environment, const char* label)
    : env_(environment), label_(label ? label : "?"),
      clock_(environment.clock ? environment.clock : MillisecondClock(SteadyMilliseconds)) {
    if (env_.routes.make_pen_feed) pen_feed_ = env_.routes.make_pen_feed(label_.c_str());
    if (env_.routes.make_ring) ring_ = env_.routes.make_ring(label_.c_str());
}

// The watchdog is joined before the input mutex is taken, because WatchdogTick locks that mutex
// and joining while holding it would never return. The owner is released and the pen, mouse and
// ring are let go before the devices are reset, so contacts lift while the devices still exist.
StylusSession::~StylusSession() {
    StopWatchdog();
    std::lock_guard<std::mutex> lock(input_mutex_);
    if (env_.owner) env_.owner->Release(this);
    FlushPenOut();
    SendWintabMouseEvents(mouse_.Release());
    if (wintab_mode_logged_) {
        HostLog("[bridge] stylus[%s]: wintab mode: %llu mouse events sent this session\n",
                label_.c_str(), static_cast<unsigned long long>(mouse_events_sent_));
    }
    if (ring_) ring_->Detach();
    ring_.reset();
    pen_feed_.reset();
    pen_reporter_.reset();
    injector_.reset(); // removes the synthetic devices
}

// Read anew on every call, so a setting changed between batches takes effect at the next batch or
// tick.
StylusSettings StylusSession::Settings() const {
    return env_.settings ? env_.settings() : StylusSettings{};
}

// Only parked here. The id is adopted under the input mutex at the next caps or batch, and a
// second call before then replaces the first.
void StylusSession::SetTargetDisplayId(const Guid& containerId) {
    std::lock_guard<std::mutex> lock(target_mutex_);
    pending_target_ = containerId;
}

// The swap empties pending_target_, so each id is adopted once. Without a new id, adopted_target_
// keeps its last value and false is returned.
bool StylusSession::AdoptInputTarget() {
    std::optional<Guid> pending;
    {
        std::lock_guard<std::mutex> lock(target_mutex_);
        pending.swap(pending_target_);
    }
    if (!pending) return false;
    adopted_target_ = pending;
    return true;
}

std::optional<Guid> StylusSession::Target(const StylusSettings& settings) const {
    return settings.inject_target ? adopted_target_ : std::nullopt;
}

// Caps are stored even with the stylus off; arming uses them only when it is on.
void StylusSession::HandleInputCaps(const InputCaps& caps) {
    std::lock_guard<std::mutex> lock(input_mutex_);
    // Kept whatever the setting says: devices send their caps once, and the pen may be turned on
    // later in the session.
    caps_ = caps;
    caps_known_ = true;
    const StylusSettings settings = Settings();
    if (!settings.stylus) return;
    (void)AdoptInputTarget();
    ArmInjector(settings, clock_());
}

// CheckRouteSettings runs before the stylus check, so switching the stylus off or on is itself a
// settings change that releases every route.
void StylusSession::HandleInputBatch(const InputBatch& batch) {
    std::lock_guard<std::mutex> lock(input_mutex_);
    const StylusSettings settings = Settings();
    CheckRouteSettings(settings);
    if (!settings.stylus) return;
    StartWatchdog();
    const uint64_t now = clock_();
    // Runs before the empty check. An empty batch refreshes last_batch_ms_ but keeps activity_, so
    // a hovering pen stays active while empty batches keep arriving.
    NoteActivity(batch, now);
    if (batch.samples.empty()) return;
    // On refusal, activity_ is cleared so the watchdog never releases routes this device does not
    // hold. The refusal is logged once per run of refusals, and the flag is reset on the next
    // successful claim.
    if (!env_.owner->Claim(this, activity_.pen_active || activity_.finger_present)) {
        activity_ = {};
        if (!owner_denied_logged_) {
            owner_denied_logged_ = true;
            HostLog("[bridge] stylus[%s]: another device holds the pen/touch input — this "
                    "device's input is ignored until it lets go\n",
                    label_.c_str());
        }
        return;
    }
    owner_denied_logged_ = false;
    ProcessOwnedBatch(batch, settings, now);
    // Letting go as soon as the batch leaves nothing active allows another device to claim at its
    // next batch.
    if (!activity_.pen_active && !activity_.finger_present) env_.owner->Release(this);
}

void StylusSession::NoteActivity(const InputBatch& batch, uint64_t now) {
    last_batch_ms_ = now;
    if (!batch.samples.empty()) activity_ = ActivityOf(batch);
}

void StylusSession::ProcessOwnedBatch(const InputBatch& batch, const StylusSettings& settings,
                                      uint64_t now) {
    const bool adopted = AdoptInputTarget();
    // Armed again when a new target was adopted, when no injector exists yet, or when the
    // injection target moved.
    if (adopted || !injector_ || InjectionTargetMoved(settings, now)) ArmInjector(settings, now);
    if (!first_batch_logged_) {
        first_batch_logged_ = true;
        HostLog("[bridge] stylus[%s]: first Input batch — %zu samples / %zu pointers "
                "(client->bridge pen path OK)\n",
                label_.c_str(), batch.samples.size(), PointerCount(batch));
    }
    // Once a creation failure is logged, EnsurePenDevice is not called again for the rest of the
    // session.
    if (injector_ && !create_fail_logged_) {
        const InjectOutcome made = injector_->EnsurePenDevice();
        if (!made.ok) {
            create_fail_logged_ = true;
            HostLog("[bridge] stylus[%s]: CreateSyntheticPointerDevice FAILED, GetLastError=%lu "
                    "(injection needs an interactive desktop — is the bridge in session 1?)\n",
                    label_.c_str(), static_cast<unsigned long>(made.error));
        }
    }
    if (settings.pen_geom) RefreshFrameGeometry(settings, false, now);
    InputBatch remapped;
    // An identity content rect needs no remap; `work` then refers to the caller's batch without
    // copying it.
    const bool remap = settings.pen_geom && !IsIdentityRect(content_rect_);
    if (remap) remapped = RemapBatch(batch, content_rect_);
    const InputBatch& work = remap ? remapped : batch;

    // With wintab_mode set, ChoosePenRoute is skipped entirely by the short-circuit.
    const bool wintab = settings.wintab_mode || ChoosePenRoute(work, settings, now);
    bool pen_by_hid = false;
    if (wintab) {
        RunWintabMouse(work, settings);
    } else {
        pen_by_hid = RunPenDriver(work, settings);
    }
    // The ring gets DefaultInputCaps until the device has sent its own.
    if (ring_) ring_->Publish(work, caps_known_ ? caps_ : DefaultInputCaps(), settings.wintab);
    // Fingers are always offered to the synthetic route; the flag only says the pen was already
    // delivered by another route.
    InjectSynthetic(work, wintab || pen_by_hid);
    // Counts the samples of the batch as received, not of the remapped copy.
    LogStats(batch.samples.size(), now);
}

void StylusSession::LogStats(size_t samples, uint64_t now) {
    samples_injected_ += samples;
    // Logs on the first call and then only once 1000 ms or more have passed. For example, with a
    // log at 0, a batch at 999 is skipped and one at 1000 logs. The failure form appears only when
    // failures grew since the last report.
    if (stats_tick_ && now - *stats_tick_ <= 999) return;
    if (inject_failures_ == reported_failures_) {
        HostLog("[bridge] stylus[%s]: %llu samples injected so far\n", label_.c_str(),
                static_cast<unsigned long long>(samples_injected_));
    } else {
        HostLog("[bridge] stylus[%s]: %llu samples injected so far, %llu inject failures (last "
                "GetLastError=%lu)\n",
                label_.c_str(), static_cast<unsigned long long>(samples_injected_),
                static_cast<unsigned long long>(inject_failures_),
                static_cast<unsigned long>(last_inject_error_));
        reported_failures_ = inject_failures_;
    }
    stats_tick_ = now;
}

void StylusSession::CheckRouteSettings(const StylusSettings& settings) {
    const uint8_t bits = RouteBits(settings);
    // The first call only records the bits, so starting a session never releases anything.
    if (!route_bits_) route_bits_ = bits;
    if (*route_bits_ == bits) return;
    HostLog("[bridge] stylus[%s]: route settings changed (0x%02x -> 0x%02x) — releasing every "
            "route\n",
            label_.c_str(), static_cast<unsigned>(*route_bits_), static_cast<unsigned>(bits));
    route_bits_ = bits;
    ReleaseAllRoutes();
}

// The order is pen-driver out, Wintab button up, ring out of range, and then a one-empty-sample
// frame that lifts synthetic contacts. Clearing activity_ makes IsInputSilent false afterwards, so
// one silence causes only one release.
void StylusSession::ReleaseAllRoutes() {
    FlushPenOut();
    SendWintabMouseEvents(mouse_.Release());
    if (ring_) ring_->FlushOut();
    if (injector_) (void)injector_->InjectFrames(InputBatch{{InputSample{}}});
    route_.ForgetTip();
    activity_ = {};
    last_report_in_range_ = false;
    if (env_.owner) env_.owner->Release(this);
}

bool StylusSession::IsInputSilent(uint64_t now) const {
    if (!activity_.pen_active && !activity_.finger_present) return false;
    // Unsigned difference; the finger limit applies whenever a finger is present, even with a pen
    // active too.
    const uint64_t quiet = now - last_batch_ms_;
    return quiet >= (activity_.finger_present ? kFingerSilentMs : kPenSilentMs);
}

void StylusSession::ReleaseOnSilence() {
    // Read before ReleaseAllRoutes clears activity_.
    const bool pen = activity_.pen_active;
    ReleaseAllRoutes();
    ++silence_releases_;
    HostLog("[bridge] stylus[%s]: input silent with %s still %s — released every route (#%llu "
            "this session)\n",
            label_.c_str(), pen ? "the pen" : "a finger", pen ? "in range" : "down",
            static_cast<unsigned long long>(silence_releases_));
}

void StylusSession::WatchdogTick() {
    std::lock_guard<std::mutex> lock(input_mutex_);
    // Checking the settings here lets a change release routes even when no batches arrive.
    CheckRouteSettings(Settings());
    if (IsInputSilent(clock_())) ReleaseOnSilence();
}

void StylusSession::StartWatchdog() {
    // Started at most once; the thread runs until StopWatchdog.
    if (watchdog_.joinable()) return;
    watchdog_ = std::thread([this] { WatchdogLoop(); });
}

void StylusSession::StopWatchdog() {
    if (!watchdog_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(watchdog_mutex_);
        // Set under watchdog_mutex_ so the wait predicate cannot miss it between its check and its
        // sleep.
        watchdog_stop_ = true;
    }
    watchdog_cv_.notify_all();
    watchdog_.join();
}

void StylusSession::WatchdogLoop() {
    std::unique_lock<std::mutex> lock(watchdog_mutex_);
    while (!watchdog_stop_) {
        // The predicate returns true only on stop. A timeout with no stop falls through to one
        // tick, so ticks come about every 100 ms.
        if (watchdog_cv_.wait_for(lock, kWatchdogWait, [this] { return watchdog_stop_; })) break;
        lock.unlock(); // never held while the input mutex is taken
        WatchdogTick();
        lock.lock();
    }
}

} // namespace quillspring
