/*
 * Converts the pen pointers of each input sample into HID pen reports while following a single
 * pen. ReportsFor takes pointers in sample order and builds one report per accepted pointer from
 * its flags and from the axes the caps enable. It also stores the tracked id and the last reported
 * position. FlushPenOut and a pen that vanishes both produce PenOut, a switch-cleared report at
 * that position.
 */
#include "host/input/hid_pen_reporter.h"

namespace quillspring {
namespace {

// Bits of caps_.axisMask saying which optional axes the device sends; a mask of 7 enables all
// three.
constexpr uint32_t kAxisPressure = 1u << 0;
constexpr uint32_t kAxisTilt = 1u << 1;
constexpr uint32_t kAxisTwist = 1u << 2;

} // namespace

std::vector<HidPenReport> HidPenReporter::ReportsFor(const InputSample& sample) {
    std::vector<HidPenReport> reports;
    bool inRangeReported = false;
    for (const PointerRecord& p : sample.pointers) {
        if (p.tool == kPointerToolFinger) continue;
        // Within one sample the first in-range pen sets tracking_, so every later pointer with
        // another id is skipped until that pen leaves range.
        if (tracking_ && p.id != trackedId_) continue;
        const bool down = (p.flags & kPointerFlagDown) != 0;
        // A touching pen counts as in range even when the device left the in-range flag clear.
        const bool inRange = (p.flags & kPointerFlagInRange) != 0 || down;
        if (!tracking_ && !inRange) continue; // a pen hovering out is not picked up

        const uint16_t x = PenReportCoordinate(p.x);
        const uint16_t y = PenReportCoordinate(p.y);
        const bool eraser = p.tool == kPointerToolEraser || (p.flags & kPointerFlagInverted) != 0;
        uint8_t switches = 0;
        if (inRange) switches |= kPenSwitchInRange;
        if (eraser && inRange) switches |= kPenSwitchInvert;
        if (down) switches |= eraser ? kPenSwitchEraser : kPenSwitchTip;
        if (p.flags & kPointerFlagBarrel) switches |= kPenSwitchBarrel; // also out of range

        // Without the pressure axis a touching pen reports 0xFFFF, full pressure; a pen that is
        // not down always reports 0.
        const uint16_t pressure = !down                              ? 0
                                  : (caps_.axisMask & kAxisPressure) ? p.pressure
                                                                     : 0xFFFF;
        const bool tilt = (caps_.axisMask & kAxisTilt) != 0;
        const int16_t tiltX = tilt ? PenReportTilt(p.tiltX) : 0;
        const int16_t tiltY = tilt ? PenReportTilt(p.tiltY) : 0;
        const uint16_t twist = (caps_.axisMask & kAxisTwist) ? PenReportTwist(p.twist) : 0;
        reports.push_back(BuildHidPenReport(switches, x, y, pressure, tiltX, tiltY, twist));

        if (inRange) {
            tracking_ = true;
            trackedId_ = p.id;
            lastX_ = x;
            lastY_ = y;
            inRangeReported = true;
        } else {
            tracking_ = false; // the report just made is the pen-out
        }
    }
    // The tracked pen was missing from this sample, so it is closed out at its last reported
    // position.
    if (tracking_ && !inRangeReported) {
        reports.push_back(PenOut());
        tracking_ = false;
    }
    return reports;
}

std::vector<HidPenReport> HidPenReporter::FlushPenOut() {
    if (!tracking_) return {};
    tracking_ = false;
    return {PenOut()};
}

HidPenReport HidPenReporter::PenOut() const {
    return BuildHidPenReport(0, lastX_, lastY_, 0, 0, 0, 0);
}

} // namespace quillspring
