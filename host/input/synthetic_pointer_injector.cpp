/*
 * Turns each input sample into tracker frames and sends them to two devices that are created only
 * when first needed. Each pen frame goes on its own to the pen device, and all finger frames of a
 * sample go together to the touch device. Errors gather in an InjectOutcome that keeps the first
 * code. Any failure ends in RecreateAfterFailure, which tears the devices down and resets the
 * tracker at most once per kRecreateEveryMs, or only resets the tracker when no device was ever
 * made. The screen origin and DPI are read again for every sample, so a monitor change shifts the
 * frames at once.
 */
#include "host/input/synthetic_pointer_injector.h"

#include <vector>

#include "host/base/log.h"

namespace quillspring {

namespace {
// The minimum gap between two teardowns after failed injections.
constexpr uint64_t kRecreateEveryMs = 1000;
} // namespace

// A null clock falls back to SteadyMilliseconds. tracker_ is built from max_contacts_, which works
// because max_contacts_ is declared and so initialised first. devices_ is kept by reference and
// must outlive the injector.
SyntheticPointerInjector::SyntheticPointerInjector(const SyntheticPointerDevices& devices,
                                                   const InjectionRect& rect, const InputCaps& caps,
                                                   std::string label, MillisecondClock clock)
    : devices_(devices), rect_(rect), pen_mask_(PenMaskFor(caps.axisMask)),
      max_contacts_(TouchContactsFor(caps.maxContacts)), label_(std::move(label)),
      clock_(clock ? std::move(clock) : MillisecondClock(SteadyMilliseconds)),
      tracker_(max_contacts_) {}

SyntheticPointerInjector::~SyntheticPointerInjector() {
    DestroyDevices();
}

InjectOutcome SyntheticPointerInjector::EnsurePenDevice() {
    InjectOutcome outcome;
    // An existing device is reused, so repeated calls create at most one device.
    if (pen_device_ != 0) return outcome;
    uint32_t error = 0;
    // An empty create leaves the handle at 0 and fails with error 0.
    pen_device_ = devices_.create ? devices_.create(PointerDeviceKind::Pen, 1, error) : 0;
    if (pen_device_ == 0) outcome.Fail(error);
    return outcome;
}

InjectOutcome SyntheticPointerInjector::EnsureTouchDevice() {
    InjectOutcome outcome;
    if (touch_device_ != 0) return outcome;
    uint32_t error = 0;
    touch_device_ =
        devices_.create ? devices_.create(PointerDeviceKind::Touch, max_contacts_, error) : 0;
    if (touch_device_ == 0) outcome.Fail(error);
    return outcome;
}

InjectOutcome SyntheticPointerInjector::InjectFrame(const InputSample& sample) {
    // A missing screen callback gives the default origin (0,0) at 96 DPI.
    const ScreenOrigin origin = devices_.screen ? devices_.screen() : ScreenOrigin{};
    FrameMapping mapping{rect_,
                         origin.x,
                         origin.y,
                         origin.dpi_x > 0 ? origin.dpi_x : 96,
                         origin.dpi_y > 0 ? origin.dpi_y : 96,
                         pen_mask_};
    const std::vector<PointerFrame> frames = tracker_.Build(sample, mapping);
    InjectOutcome outcome;
    // No frames means nothing to send, and the result is success.
    if (frames.empty()) return outcome;
    if (!first_inject_logged_) {
        first_inject_logged_ = true;
        // Describes the last frame built, so a sample ending in a finger logs pen=0.
        LogFirstInject(frames.back(), origin);
    }
    std::vector<PointerFrame> fingers;
    bool pen_unavailable = false;
    for (const PointerFrame& frame : frames) {
        if (!frame.is_pen) {
            fingers.push_back(frame);
            continue;
        }
        // Once pen creation has failed in this sample, the remaining pen frames are skipped
        // instead of retrying creation for each one.
        if (pen_unavailable) continue;
        const InjectOutcome made = EnsurePenDevice();
        if (!made.ok) {
            outcome.Fail(made.error);
            pen_unavailable = true;
            continue;
        }
        uint32_t error = 0;
        if (!devices_.inject(pen_device_, PointerDeviceKind::Pen, std::span(&frame, 1), error)) {
            outcome.Fail(error);
        }
    }
    // All fingers go in one inject call, after every pen frame.
    if (!fingers.empty()) {
        const InjectOutcome made = EnsureTouchDevice();
        uint32_t error = 0;
        if (!made.ok) {
            outcome.Fail(made.error);
        } else if (!devices_.inject(touch_device_, PointerDeviceKind::Touch, fingers, error)) {
            outcome.Fail(error);
        }
    }
    // Runs once per sample, with the first error code.
    if (!outcome.ok) RecreateAfterFailure(outcome.error);
    return outcome;
}

InjectOutcome SyntheticPointerInjector::InjectFrames(const InputBatch& batch) {
    InjectOutcome outcome;
    for (const InputSample& sample : batch.samples) {
        const InjectOutcome one = InjectFrame(sample);
        // A failed sample does not stop the batch; the first failure's code is kept.
        if (!one.ok) outcome.Fail(one.error);
    }
    return outcome;
}

// Only existing handles are destroyed and no release frames are sent. The tracker forgets its
// contacts, so the next frames start as new contacts.
void SyntheticPointerInjector::DestroyDevices() {
    if (pen_device_ != 0 && devices_.destroy) devices_.destroy(pen_device_);
    if (touch_device_ != 0 && devices_.destroy) devices_.destroy(touch_device_);
    pen_device_ = 0;
    touch_device_ = 0;
    tracker_.Forget();
}

bool SyntheticPointerInjector::TakeFingersDropped() {
    const bool dropped = tracker_.fingers_dropped();
    // Read-and-clear: a second call without new drops returns false.
    tracker_.clear_fingers_dropped();
    return dropped;
}

void SyntheticPointerInjector::RecreateAfterFailure(uint32_t error) {
    // Both handles are 0 only when creation failed, since a device is never left at 0 after it was
    // made until a teardown.
    if (pen_device_ == 0 && touch_device_ == 0) {
        // Nothing reached Windows: the creation failed, which the session logs once. Counting it as
        // a recreation would log a line a second for as long as input flows.
        tracker_.Forget();
        return;
    }
    const uint64_t now = clock_();
    // The first failure always tears down because no time is stored yet. With failures every 400
    // ms, teardowns happen at 0, 1200 and 2400 ms.
    if (last_recreate_ms_ && now - *last_recreate_ms_ < kRecreateEveryMs) return;
    last_recreate_ms_ = now;
    DestroyDevices();
    ++recreations_;
    HostLog("[bridge] stylus[%s]: inject failed (GetLastError=%lu) — synthetic pen/touch devices "
            "recreated (#%lu)\n",
            label_.c_str(), static_cast<unsigned long>(error),
            static_cast<unsigned long>(recreations_));
}

void SyntheticPointerInjector::LogFirstInject(const PointerFrame& frame,
                                              const ScreenOrigin& origin) {
    // The absolute position is the frame's pixel plus the origin, because frames are relative to
    // the virtual-screen origin.
    HostLog("[bridge] stylus[%s]: first inject pixel (%d,%d) [abs (%d,%d), origin (%d,%d)] pen=%d "
            "flags=0x%x into rect (%d,%d) %dx%d\n",
            label_.c_str(), frame.pixel_x, frame.pixel_y, frame.pixel_x + origin.x,
            frame.pixel_y + origin.y, origin.x, origin.y, frame.is_pen ? 1 : 0, frame.pointer_flags,
            rect_.x, rect_.y, rect_.width, rect_.height);
}

} // namespace quillspring
