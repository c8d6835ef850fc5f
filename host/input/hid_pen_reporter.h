// Turns a session's pen samples into HID pen reports for one tracked pen, for the virtual pen
// driver. One belongs to every stylus session; it is replaced by a fresh one when the session is
// armed again and when the pen feed is lost mid-stroke. Not thread-safe: the session calls it
// under its input mutex.
//
// The first pen that comes in range is tracked until it leaves range or vanishes from a sample;
// meanwhile every other pointer is ignored. Pressure passes through as the device sent it
// (0..65535), not rescaled by the device's pressureMax.
#pragma once

#include <cstdint>
#include <vector>

#include "common/hid_pen_report.h"
#include "common/input_messages.h"

namespace quillspring {

class HidPenReporter {
public:
    explicit HidPenReporter(InputCaps caps) : caps_(caps) {}

    // The reports for one sample, in pointer order, then a pen-out when the tracked pen vanished.
    std::vector<HidPenReport> ReportsFor(const InputSample& sample);
    // One pen-out at the last position while a pen is tracked; nothing otherwise.
    std::vector<HidPenReport> FlushPenOut();
    bool Tracking() const { return tracking_; }

private:
    HidPenReport PenOut() const;

    InputCaps caps_;
    bool tracking_ = false;
    uint8_t trackedId_ = 0;
    uint16_t lastX_ = 0;
    uint16_t lastY_ = 0;
};

} // namespace quillspring
