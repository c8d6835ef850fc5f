// The stylus session: one per device session, for its whole life. It turns the device's pen and
// touch batches into input on the PC: for every batch it picks the pen's route (the pen driver's
// reports, the Wintab-mode mouse, or the synthetic pen), sends fingers to the synthetic touch
// device, decides which device owns input when several are connected, and releases every contact
// when input goes silent, when the route settings change and when it is destroyed.
//
// Threads: the session's reader calls HandleInputBatch and HandleInputCaps; the stream sniffer's
// thread calls SetTargetDisplayId; the watchdog thread, started by the first batch, releases a
// silent device; the thread that destroys the session stops and joins the watchdog first.
// Locks: the input mutex, then the target mutex, the owner slot's mutex and the ring's. The
// watchdog's own mutex is held only while it waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/guid.h"
#include "host/display/display_lookup.h"
#include "host/input/frame_geometry.h"
#include "host/input/input_owner.h"
#include "host/input/pen_route.h"
#include "host/input/stylus_hooks.h"
#include "host/input/synthetic_pointer_injector.h"
#include "host/input/wintab_mouse.h"
#include "host/stream/session_clock.h"
#include "host/stream/session_parts.h"

namespace quillspring {

// The settings the session reads anew for every batch and every watchdog tick.
struct StylusSettings {
    bool stylus = true;
    bool pen_hid = true;
    bool wintab = true;
    bool wintab_mode = false;
    bool wintab_auto = true;
    bool pen_geom = true;
    bool inject_target = true;
    std::string inject_display;
};

// stylus | penHid << 1 | wintab << 2 | wintabMode << 3 | wintabAuto << 4.
uint8_t RouteBits(const StylusSettings& settings);
// Whether a batch leaves a pointer active: taken from its last sample.
struct InputActivityFlags {
    bool pen_active = false;
    bool finger_present = false;
};
InputActivityFlags ActivityOf(const InputBatch& batch);

// What every stylus session of the process takes from the host; outlives the sessions.
struct StylusEnvironment {
    std::function<StylusSettings()> settings; // empty: the defaults
    MillisecondClock clock;                   // empty: SteadyMilliseconds
    InputOwnerSlot* owner = nullptr;          // required
    SyntheticPointerDevices pointers;
    DisplayLookups displays;
    WindowProbe windows;
    MouseSender mouse;
    StylusRouteHooks routes;
};

class StylusSession final : public ISessionStylus {
public:
    StylusSession(const StylusEnvironment& environment, const char* label);
    ~StylusSession() override;
    StylusSession(const StylusSession&) = delete;
    StylusSession& operator=(const StylusSession&) = delete;

    void HandleInputBatch(const InputBatch& batch) override;
    void HandleInputCaps(const InputCaps& caps) override;
    void SetTargetDisplayId(const Guid& containerId) override;

    // One watchdog pass: the route settings, then the silence rule. The watchdog thread runs it
    // every 100 ms; tests call it with their own clock.
    void WatchdogTick();
    bool WatchdogRunning() const { return watchdog_.joinable(); }

private:
    StylusSettings Settings() const;
    void ProcessOwnedBatch(const InputBatch& batch, const StylusSettings& settings, uint64_t now);
    void NoteActivity(const InputBatch& batch, uint64_t now);
    bool AdoptInputTarget();
    std::optional<Guid> Target(const StylusSettings& settings) const;
    void CheckRouteSettings(const StylusSettings& settings);
    void ReleaseAllRoutes();
    bool IsInputSilent(uint64_t now) const;
    void ReleaseOnSilence();

    // Target and geometry (stylus_arming.cpp).
    void ArmInjector(const StylusSettings& settings, uint64_t now);
    bool InjectionTargetMoved(const StylusSettings& settings, uint64_t now);
    void RefreshFrameGeometry(const StylusSettings& settings, bool force, uint64_t now);
    DisplayRect VirtualScreen() const;

    // Routes (stylus_routes.cpp).
    bool ChoosePenRoute(const InputBatch& batch, const StylusSettings& settings, uint64_t now);
    void RunWintabMouse(const InputBatch& batch, const StylusSettings& settings);
    bool RunPenDriver(const InputBatch& batch, const StylusSettings& settings);
    bool SubmitReport(const PenFeedReport& report);
    void FlushPenOut();
    void SendWintabMouseEvents(const std::vector<WintabMouseEvent>& events);
    void InjectSynthetic(const InputBatch& batch, bool pen_elsewhere);
    void LogStats(size_t samples, uint64_t now);

    void StartWatchdog();
    void StopWatchdog();
    void WatchdogLoop();

    const StylusEnvironment& env_;
    const std::string label_;
    const MillisecondClock clock_;

    mutable std::mutex target_mutex_;
    std::optional<Guid> pending_target_; // guarded by target_mutex_

    // Everything below, up to the watchdog, is guarded by input_mutex_.
    std::mutex input_mutex_;
    InputCaps caps_{};
    bool caps_known_ = false;
    std::optional<Guid> adopted_target_;
    std::unique_ptr<SyntheticPointerInjector> injector_;
    std::unique_ptr<IPenReporter> pen_reporter_;
    std::unique_ptr<IPenFeed> pen_feed_;
    std::unique_ptr<IWintabRingSession> ring_;
    WintabMouseState mouse_;
    PenRouteChooser route_;
    NormalizedRect content_rect_;
    std::optional<uint64_t> geometry_tick_;
    bool geometry_logged_ = false;
    InjectionRect injection_rect_;
    std::optional<uint64_t> target_check_tick_;
    uint64_t mouse_events_sent_ = 0;
    bool wintab_mode_logged_ = false;
    bool mouse_send_fail_logged_ = false;
    bool hid_active_logged_ = false;
    bool driver_absent_logged_ = false;
    bool submit_fail_logged_ = false;
    bool inject_fail_logged_ = false;
    bool create_fail_logged_ = false;
    bool first_batch_logged_ = false;
    bool fingers_dropped_logged_ = false;
    uint64_t inject_failures_ = 0;
    uint64_t reported_failures_ = 0;
    uint32_t last_inject_error_ = 0;
    uint64_t samples_injected_ = 0;
    std::optional<uint64_t> stats_tick_;
    uint64_t last_batch_ms_ = 0;
    InputActivityFlags activity_;
    uint64_t silence_releases_ = 0;
    std::optional<uint8_t> route_bits_;
    bool owner_denied_logged_ = false;
    bool last_report_in_range_ = false;

    std::mutex watchdog_mutex_;
    std::condition_variable watchdog_cv_;
    bool watchdog_stop_ = false; // guarded by watchdog_mutex_
    std::thread watchdog_;       // last: joined first
};

} // namespace quillspring
