// The pen's three routes (Wintab-mode mouse, pen driver reports, synthetic pen) and the fingers'.
#include "host/base/log.h"
#include "host/input/stylus_session.h"

namespace quillspring {

namespace {

// True when any pointer that isn't a finger is in range or down anywhere in the batch.
bool AnyPenActive(const InputBatch& batch) {
    for (const InputSample& sample : batch.samples) {
        for (const PointerRecord& pointer : sample.pointers) {
            if (pointer.tool != kPointerToolFinger &&
                (pointer.flags & (kPointerFlagInRange | kPointerFlagDown))) {
                return true;
            }
        }
    }
    return false;
}

bool HasFinger(const InputSample& sample) {
    for (const PointerRecord& pointer : sample.pointers) {
        if (pointer.tool == kPointerToolFinger) return true;
    }
    return false;
}

// Every sample is kept with its time, even when it is left empty. The pen is removed, so the
// tracker sees it as dropped and takes any synthetic pen it knew out of range.
InputBatch FingersOnly(const InputBatch& batch) {
    InputBatch fingers;
    for (const InputSample& sample : batch.samples) {
        InputSample kept{sample.time, {}};
        for (const PointerRecord& pointer : sample.pointers) {
            if (pointer.tool == kPointerToolFinger) kept.pointers.push_back(pointer);
        }
        fingers.samples.push_back(std::move(kept));
    }
    return fingers;
}

} // namespace

bool StylusSession::ChoosePenRoute(const InputBatch& batch, const StylusSettings& settings,
                                   uint64_t now) {
    // Automatic choice is allowed only when both wintab_auto and wintab are set. The decision
    // returns whether the pen goes the Wintab way now.
    const RouteDecision decision = route_.Choose(batch, settings.wintab_auto && settings.wintab,
                                                 injection_rect_, env_.windows, now);
    // Logged only when the route hands over a pending notice, once per notice.
    if (const std::optional<uint32_t> pid = route_.TakeElevatedNotice()) {
        HostLog("[bridge] stylus[%s]: pid %lu is an elevated Wintab app (marker access denied) -> "
                "Wintab route; our mouse input may be blocked by UIPI there\n",
                label_.c_str(), static_cast<unsigned long>(*pid));
    }
    // Going to Wintab, the HID pen is flushed out first and the mouse is pointed at the current
    // rectangles; going back to Ink, the mouse releases whatever it holds.
    if (decision.change == RouteChange::ToWintab) {
        FlushPenOut(); // the Ink pen leaves
        mouse_.target_rect = injection_rect_;
        mouse_.virtual_screen_rect = VirtualScreen();
    } else if (decision.change == RouteChange::ToInk) {
        SendWintabMouseEvents(mouse_.Release());
    }
    if (decision.change != RouteChange::None) {
        HostLog("[bridge] stylus[%s]: pen route -> %s (pid %lu)\n", label_.c_str(),
                decision.wintab ? "WINTAB (ring + mouse, app answers Wintab)" : "INK (HID pen)",
                static_cast<unsigned long>(route_.last_pen_pid()));
    }
    return decision.wintab;
}

void StylusSession::RunWintabMouse(const InputBatch& batch, const StylusSettings& settings) {
    // Logged once per session.
    if (settings.wintab_mode && !wintab_mode_logged_) {
        wintab_mode_logged_ = true;
        HostLog("[bridge] stylus[%s]: WINTAB MODE — pen -> Wintab ring + mouse cursor (no HID "
                "digitizer, no Ink pen)%s\n",
                label_.c_str(),
                settings.wintab ? "" : "; WARNING wintab=0, so no app gets pressure");
    }
    // The rectangles are refreshed on every batch, so a re-armed target is followed.
    mouse_.target_rect = injection_rect_;
    mouse_.virtual_screen_rect = VirtualScreen();
    for (const InputSample& sample : batch.samples) {
        // A finger in the sample clears what the mouse last emitted before it builds its events.
        if (HasFinger(sample)) mouse_.ForgetEmitted();
        SendWintabMouseEvents(mouse_.Build(sample));
    }
}

// Returns true when the pen driver route took the batch, or is holding a stroke it began; false
// when pen_hid is off or the driver can't be reached.
bool StylusSession::RunPenDriver(const InputBatch& batch, const StylusSettings& settings) {
    if (!settings.pen_hid) return false;
    if (pen_reporter_ && pen_feed_ && pen_feed_->Open()) {
        if (!hid_active_logged_) {
            hid_active_logged_ = true;
            HostLog("[bridge] stylus[%s]: HID pen digitizer active (sub-pixel path, %s)\n",
                    label_.c_str(), pen_feed_->Name());
        }
        for (const InputSample& sample : batch.samples) {
            for (const PenFeedReport& report : pen_reporter_->ReportsFor(sample)) {
                (void)SubmitReport(report);
                last_report_in_range_ = report.in_range;
            }
        }
        return true;
    }
    // The feed can't be opened but the last report left the pen in range.
    if (last_report_in_range_) {
        // The feed went away mid-stroke: the synthetic pen must not take over a stroke it never
        // saw begin. Once the pen leaves range the reporter starts afresh.
        if (!AnyPenActive(batch)) {
            last_report_in_range_ = false;
            pen_reporter_.reset();
            if (env_.routes.make_pen_reporter) {
                // The same caps fallback as ArmInjector.
                pen_reporter_ =
                    env_.routes.make_pen_reporter(caps_known_ ? caps_ : DefaultInputCaps());
            }
        }
        return true;
    }
    // Only a host that has a pen feed can find the driver absent.
    if (pen_feed_ && !driver_absent_logged_) {
        driver_absent_logged_ = true;
        HostLog("[bridge] stylus[%s]: pen driver not present (no UMDF feed collection, no %s); "
                "synthetic pen fallback\n",
                label_.c_str(), "\\\\.\\QuillSpringPen");
    }
    return false;
}

// One retry only: after a failed write the probe time is forgotten so Open tries at once, and the
// same report is sent again. error holds the last failing Submit's value. A success clears the log
// flag, so the next run of failures is logged again.
bool StylusSession::SubmitReport(const PenFeedReport& report) {
    if (!pen_feed_) return false;
    uint32_t error = 0;
    if (pen_feed_->Submit(report, error)) {
        submit_fail_logged_ = false;
        return true;
    }
    pen_feed_->ForgetProbeTime();
    if (pen_feed_->Open() && pen_feed_->Submit(report, error)) {
        submit_fail_logged_ = false;
        return true;
    }
    if (!submit_fail_logged_) {
        submit_fail_logged_ = true;
        HostLog("[bridge] stylus[%s]: HID pen submit FAILED, GetLastError=%lu (reopen failed too; "
                "re-probes every 5 s)\n",
                label_.c_str(), static_cast<unsigned long>(error));
    }
    return false;
}

void StylusSession::FlushPenOut() {
    if (!pen_reporter_) return;
    // A session without a reporter sends nothing.
    for (const PenFeedReport& report : pen_reporter_->FlushPenOut()) (void)SubmitReport(report);
}

void StylusSession::SendWintabMouseEvents(const std::vector<WintabMouseEvent>& events) {
    // Nothing happens for an empty list or a host with no mouse hook.
    if (events.empty() || !env_.mouse) return;
    const MouseSendResult result = env_.mouse(events);
    // Only the accepted events are counted, and a short send is logged once per session.
    mouse_events_sent_ += result.accepted;
    if (result.accepted < events.size() && !mouse_send_fail_logged_) {
        mouse_send_fail_logged_ = true;
        HostLog("[bridge] stylus[%s]: wintab mode SendInput sent %u of %zu, GetLastError=%lu "
                "(UIPI: is the foreground app elevated?)\n",
                label_.c_str(), result.accepted, events.size(),
                static_cast<unsigned long>(result.error));
    }
}

// With pen_elsewhere the pen has gone another route, and only the fingers reach the injector.
// Every failure is counted, but it is logged once per injector, since ArmInjector resets the flag.
void StylusSession::InjectSynthetic(const InputBatch& batch, bool pen_elsewhere) {
    if (!injector_) return;
    const InjectOutcome outcome = pen_elsewhere ? injector_->InjectFrames(FingersOnly(batch))
                                                : injector_->InjectFrames(batch);
    if (!outcome.ok) {
        ++inject_failures_;
        last_inject_error_ = outcome.error;
        if (!inject_fail_logged_) {
            inject_fail_logged_ = true;
            HostLog("[bridge] stylus[%s]: InjectSyntheticPointerInput failed, GetLastError=%lu\n",
                    label_.c_str(), static_cast<unsigned long>(outcome.error));
        }
    }
    // The injector's dropped-fingers flag is taken on every batch, and the message is logged once
    // per session.
    if (injector_->TakeFingersDropped() && !fingers_dropped_logged_) {
        fingers_dropped_logged_ = true;
        HostLog("[bridge] stylus[%s]: more fingers than the touch device's contacts — the extra "
                "fingers are left out until one lifts\n",
                label_.c_str());
    }
}

} // namespace quillspring
