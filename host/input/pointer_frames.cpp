/*
 * Turns sampled pointers into pointer frames with desktop pixels, HIMETRIC, pressure, tilt and
 * rotation, tracking each pointer across samples. PointerTracker::Build compares each pointer's
 * new state (0 gone, 1 hovering, 2 in contact) with the state kept in contacts_ from the previous
 * sample, and emits frames for the transitions. It then ends pointers missing from the sample and
 * marks primaries. Forget drops all contacts and the primary touch so the next sample starts
 * fresh.
 */
#include "host/input/pointer_frames.h"

#include <algorithm>
#include <bitset>

namespace quillspring {

// Rounds v/65535 of the span 0..n-1 to nearest; v 32768 with n 1920 gives (1919*32768+32767)/65535
// = 960. Extents of 0 or 1 map to 0.
int32_t ToPixel(uint16_t v, int32_t n) {
    if (n <= 1) return 0;
    // 64-bit: (n - 1) * 65535 leaves 32 bits on desktops wider than 32768 pixels.
    return static_cast<int32_t>((static_cast<int64_t>(n - 1) * v + 32767) / 65535);
}

// Rounds half away from zero for positive b: 7/2 gives 4 and -7/2 gives -4, where plain division
// would truncate to -3.
int64_t DivNearest(int64_t a, int64_t b) {
    if (a < 0) return -((b / 2 - a) / b);
    return (a + b / 2) / b;
}

// HIMETRIC (2540 per inch) from the screen origin: pixels in 65535ths, times 2540, over dpi, with
// dpi 0 or below taken as 96. Rect and screen at 0, extent 1921, dpi 96, v 65535: 1920 px gives
// 1920*2540/96 = 50800.
int32_t ToHimetric(uint16_t v, int32_t rect_origin, int32_t extent, int32_t screen_origin,
                   int32_t dpi) {
    const int64_t span = extent < 2 ? 0 : extent - 1;
    const int64_t dots = dpi > 0 ? dpi : 96;
    const int64_t scaled = (static_cast<int64_t>(rect_origin) - screen_origin) * 65535 +
                           static_cast<int64_t>(v) * span;
    return static_cast<int32_t>(DivNearest(scaled * 2540, dots * 65535));
}

// Scales 0..65535 to 0..1024, rounded; 65535 gives 1024.
uint32_t PenPressure(uint16_t pressure) {
    return (static_cast<uint32_t>(pressure) * 1024 + 32767) / 65535;
}

// Whole degrees clamped to ±90; 4550 hundredths gives 46.
int32_t TiltDegrees(int16_t hundredths) {
    return static_cast<int32_t>(std::clamp<int64_t>(DivNearest(hundredths, 100), -90, 90));
}

// Hundredths can exceed a full turn; 36050 rounds to 361 and wraps to 1.
uint32_t RotationDegrees(uint16_t hundredths) {
    return static_cast<uint32_t>((DivNearest(hundredths, 100) % 360 + 360) % 360);
}

uint32_t PenMaskFor(uint32_t axis_mask) {
    uint32_t mask = 0;
    if (axis_mask & 1u) mask |= kPenMaskPressure;
    if (axis_mask & 2u) mask |= kPenMaskTilt;
    if (axis_mask & 4u) mask |= kPenMaskRotation;
    return mask;
}

uint32_t TouchContactsFor(uint8_t max_contacts) {
    // 0 or any count above 10 falls back to 10.
    if (max_contacts == 0 || max_contacts > 10) return 10;
    return max_contacts;
}

namespace {

// Down wins over in range; a finger in range but not down counts as gone.
uint8_t NewState(const PointerRecord& pointer, bool is_pen) {
    if (pointer.flags & kPointerFlagDown) return 2;
    if ((pointer.flags & kPointerFlagInRange) && is_pen) return 1; // a finger never hovers
    return 0;
}

// Examples: 2 to 1 gives Up with InRange; 0 to 2 gives Down, InRange and InContact; 0 to 0 gives
// no flags, and Build drops that pointer.
uint32_t TransitionFlags(uint8_t prev, uint8_t state) {
    switch (state) {
    case 0:
        return prev == 2 ? kPointerFrameUp : prev == 1 ? kPointerFrameUpdate : 0;
    case 1:
        return (prev == 2 ? kPointerFrameUp : kPointerFrameUpdate) | kPointerFrameInRange;
    default:
        return (prev == 2 ? kPointerFrameUpdate : kPointerFrameDown) | kPointerFrameInRange |
               kPointerFrameInContact;
    }
}

} // namespace

std::vector<PointerFrame> PointerTracker::Build(const InputSample& sample,
                                                const FrameMapping& mapping) {
    std::vector<PointerFrame> frames;
    // Measured before this sample touches contacts_, so a finger already down blocks a new primary
    // touch.
    const bool finger_down_before = std::any_of(contacts_.begin(), contacts_.end(), [](auto& c) {
        return !c.second.is_pen && c.second.state == 2;
    });
    // Fingers keep their touch contact until the sample after they lift; new ones get what is left.
    size_t fingers_held = static_cast<size_t>(std::count_if(
        contacts_.begin(), contacts_.end(), [](auto& c) { return !c.second.is_pen; }));
    std::bitset<256> seen;
    const InjectionRect& rect = mapping.rect;
    for (const PointerRecord& pointer : sample.pointers) {
        // Only the first record of each id in a sample is used.
        if (seen.test(pointer.id)) continue;
        seen.set(pointer.id);
        const auto found = contacts_.find(pointer.id);
        const uint8_t prev = found == contacts_.end() ? 0 : found->second.state;
        const bool is_pen = pointer.tool != kPointerToolFinger;
        const uint8_t state = NewState(pointer, is_pen);
        // A finger newly touching takes a slot; with max_touch_ slots held it gets no frame and
        // fingers_dropped_ is set.
        if (!is_pen && prev == 0 && state != 0) {
            if (fingers_held >= max_touch_) {
                fingers_dropped_ = true;
                continue;
            }
            ++fingers_held;
        }
        const uint32_t flags = TransitionFlags(prev, state);
        if (flags == 0) continue;
        PointerFrame frame;
        frame.id = pointer.id;
        frame.pointer_flags = flags;
        if (pointer.flags & kPointerFlagBarrel) frame.pen_flags |= kPenFrameBarrel;
        if ((pointer.flags & kPointerFlagInverted) || pointer.tool == kPointerToolEraser) {
            frame.pen_flags |= kPenFrameEraser;
        }
        frame.pen_mask = mapping.pen_mask;
        frame.pixel_x = ToPixel(pointer.x, rect.width) + rect.x - mapping.origin_x;
        frame.pixel_y = ToPixel(pointer.y, rect.height) + rect.y - mapping.origin_y;
        frame.himetric_x =
            ToHimetric(pointer.x, rect.x, rect.width, mapping.origin_x, mapping.dpi_x);
        frame.himetric_y =
            ToHimetric(pointer.y, rect.y, rect.height, mapping.origin_y, mapping.dpi_y);
        frame.pressure = PenPressure(pointer.pressure);
        frame.rotation = RotationDegrees(pointer.twist);
        frame.tilt_x = TiltDegrees(pointer.tiltX);
        frame.tilt_y = TiltDegrees(pointer.tiltY);
        frame.is_pen = is_pen;
        frames.push_back(frame);
        // Gone pointers leave contacts_; the rest keep their state and position for a later
        // closing frame.
        if (state == 0) {
            contacts_.erase(pointer.id);
        } else {
            contacts_[pointer.id] = {state,         is_pen,           frame.pixel_x,
                                     frame.pixel_y, frame.himetric_x, frame.himetric_y};
        }
    }
    // Tracked pointers absent from this sample are ended at their last stored position, Up if in
    // contact or Update if hovering, then forgotten.
    for (auto it = contacts_.begin(); it != contacts_.end();) {
        if (seen.test(it->first)) {
            ++it;
            continue;
        }
        PointerFrame frame;
        frame.id = it->first;
        frame.pointer_flags = it->second.state == 2 ? kPointerFrameUp : kPointerFrameUpdate;
        frame.pen_mask = mapping.pen_mask;
        frame.pixel_x = it->second.pixel_x;
        frame.pixel_y = it->second.pixel_y;
        frame.himetric_x = it->second.himetric_x;
        frame.himetric_y = it->second.himetric_y;
        frame.is_pen = it->second.is_pen;
        frames.push_back(frame);
        it = contacts_.erase(it);
    }
    // Every pen frame is primary. A touch becomes primary only on its Down frame while none is
    // primary and no finger was down before the sample; it stays primary until its Up frame.
    for (PointerFrame& frame : frames) {
        if (frame.is_pen) {
            frame.pointer_flags |= kPointerFramePrimary;
            continue;
        }
        if (primary_touch_id_ < 0 && !finger_down_before &&
            (frame.pointer_flags & kPointerFrameDown)) {
            primary_touch_id_ = frame.id;
        }
        if (frame.id == primary_touch_id_) {
            frame.pointer_flags |= kPointerFramePrimary;
            if (frame.pointer_flags & kPointerFrameUp) primary_touch_id_ = -1;
        }
    }
    return frames;
}

void PointerTracker::Forget() {
    contacts_.clear();
    primary_touch_id_ = -1;
}

} // namespace quillspring
