// Where the session's input lands: the target rectangle, the injector built for it, and the
// frame-geometry correction.
#include "host/base/log.h"
#include "host/input/stylus_session.h"

namespace quillspring {

namespace {
// InjectionTargetMoved runs the rectangle choice at most once per this many milliseconds of the
// caller's clock.
constexpr uint64_t kTargetCheckMs = 1000;
// RefreshFrameGeometry queries at most once per this interval unless forced.
constexpr uint64_t kGeometryCheckMs = 1000;
} // namespace

// A default rectangle when the environment has no virtual_screen hook.
DisplayRect StylusSession::VirtualScreen() const {
    return env_.displays.virtual_screen ? env_.displays.virtual_screen() : DisplayRect{};
}

// Rebuilds everything that depends on the target rectangle: the injector, a fresh pen reporter,
// the mouse's rectangles and the ring. The default caps stand in until the device's caps are
// known.
void StylusSession::ArmInjector(const StylusSettings& settings, uint64_t now) {
    const TargetChoice choice = ChooseInjectionRect(env_.displays, settings.inject_display,
                                                    Target(settings), label_.c_str(), true);
    injection_rect_ = choice.rect;
    const InputCaps caps = caps_known_ ? caps_ : DefaultInputCaps();
    injector_.reset(); // its devices go before the new ones come
    injector_ = std::make_unique<SyntheticPointerInjector>(env_.pointers, injection_rect_, caps,
                                                           label_, clock_);
    // The new injector gets its own one-time failure log.
    inject_fail_logged_ = false;
    // A new reporter every time, so that the pen driver route starts with the first arming.
    FlushPenOut();
    pen_reporter_.reset();
    if (env_.routes.make_pen_reporter) pen_reporter_ = env_.routes.make_pen_reporter(caps);
    // The new reporter has sent nothing yet, so RunPenDriver must not treat a stroke as still in
    // range.
    last_report_in_range_ = false;
    // The mouse is released while it still holds the old rectangles; only afterwards is it pointed
    // at the new ones.
    SendWintabMouseEvents(mouse_.Release());
    mouse_.target_rect = injection_rect_;
    mouse_.virtual_screen_rect = VirtualScreen();
    // The ring is armed only when wintab is on and the host gave the session a ring.
    if (settings.wintab && ring_) ring_->Arm(caps);
    HostLog("[bridge] stylus[%s]: injector armed @ (%d,%d) %dx%d axisMask=0x%02x (%s)\n",
            label_.c_str(), injection_rect_.x, injection_rect_.y, injection_rect_.width,
            injection_rect_.height, static_cast<unsigned>(caps.axisMask),
            choice.own_target ? "own-display 0x0B target"
                              : "non-targeted first-quillspring-display rect");
    // Forced, so the new target's geometry is read now and not held back by the throttle.
    if (settings.pen_geom) RefreshFrameGeometry(settings, true, now);
}

bool StylusSession::InjectionTargetMoved(const StylusSettings& settings, uint64_t now) {
    if (!injector_) return false;
    if (target_check_tick_ && now - *target_check_tick_ < kTargetCheckMs) return false;
    target_check_tick_ = now;
    const TargetChoice choice = ChooseInjectionRect(env_.displays, settings.inject_display,
                                                    Target(settings), label_.c_str(), false);
    // True only when the freshly chosen rectangle differs from the armed one.
    return !SameRect(choice.rect, injection_rect_);
}

void StylusSession::RefreshFrameGeometry(const StylusSettings& settings, bool force, uint64_t now) {
    // A forced call skips the throttle but still restarts it.
    if (!force && geometry_tick_ && now - *geometry_tick_ < kGeometryCheckMs) return;
    geometry_tick_ = now;
    const std::optional<FrameGeometry> geometry =
        QueryFrameGeometry(env_.displays, Target(settings));
    // Without a geometry, the default rectangle is stored and compared.
    const NormalizedRect rect = geometry ? geometry->content : NormalizedRect{};
    // Logs on a change, and also when a geometry is found for the first time even if its rectangle
    // equals the stored one.
    if (!(rect == content_rect_) || (geometry && !geometry_logged_)) {
        if (geometry) {
            HostLog("[bridge] stylus[%s]: frame geometry: source %ux%u -> frame %ux%u scaling=%u "
                    "content x=[%.3f w %.3f] y=[%.3f h %.3f]%s\n",
                    label_.c_str(), geometry->source_width, geometry->source_height,
                    geometry->frame_width, geometry->frame_height, geometry->scaling,
                    static_cast<double>(rect.x0), static_cast<double>(rect.w),
                    static_cast<double>(rect.y0), static_cast<double>(rect.h),
                    IsIdentityRect(rect) ? " (identity)" : " -> COMPENSATING (mirror-mode bars)");
        } else {
            HostLog("[bridge] stylus[%s]: frame geometry: quillspring display path not found; "
                    "identity mapping\n",
                    label_.c_str());
        }
        geometry_logged_ = true;
    }
    content_rect_ = rect;
}

} // namespace quillspring
