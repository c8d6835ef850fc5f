/*
 * Opens and writes the pen feed only through the function record in system_. Open probes no more
 * than once per interval, first for the driver's HID collection and then for the control device,
 * and remembers the handle and which mode succeeded. Submit encodes a report and sends it by write
 * or ioctl according to that mode, closing the feed on failure. FindPenFeedCollection picks which
 * HID interface to open; IsPenDriverParentId tests a device id prefix.
 */
#include "host/input/pen_feed.h"

#include <cwctype>

namespace quillspring {

bool PenFeed::Open() {
    if (handle_ != kNoPenFeed) return true;
    const uint32_t now = system_.tick_ms();
    // Unsigned subtraction keeps the interval right when the tick counter wraps. The tick is
    // stored before probing, so both a failed probe and a successful open start the interval; a
    // feed closed by a failed write cannot reopen until the interval passes or ResetProbe clears
    // it.
    if (lastProbeTick_ != 0 && now - lastProbeTick_ < kPenFeedProbeIntervalMs) return false;
    // A tick of 0 would read as "never probed"; one millisecond later says the same.
    lastProbeTick_ = now == 0 ? 1 : now;
    // The collection is tried first; the control device is tried only when no collection opens.
    if (PenFeedHandle handle = system_.find_collection(); handle != kNoPenFeed) {
        handle_ = handle;
        mode_ = PenFeedMode::Collection;
        return true;
    }
    if (PenFeedHandle handle = system_.open_control_device(); handle != kNoPenFeed) {
        handle_ = handle;
        mode_ = PenFeedMode::ControlDevice;
        return true;
    }
    return false;
}

bool PenFeed::Submit(const HidPenReport& report) {
    if (handle_ == kNoPenFeed) return false;
    HidPenReportBytes bytes = EncodeHidPenReport(report);
    bool ok = false;
    if (mode_ == PenFeedMode::Collection) {
        // The driver's collection takes the report as its output report 2.
        bytes[hid_pen_offset::kReportId] = kHidPenOutputReportId;
        ok = system_.write(handle_, bytes);
    } else {
        // The control device receives the encoded bytes with their own report id unchanged.
        ok = system_.ioctl(handle_, kPenControlIoctl, bytes);
    }
    if (ok) return true;
    // Close may overwrite the thread's last error, so the write's error is read first and put back
    // afterwards.
    const uint32_t error = system_.last_error();
    Close();
    system_.set_last_error(error);
    return false;
}

void PenFeed::Close() {
    if (handle_ != kNoPenFeed) system_.close(handle_);
    handle_ = kNoPenFeed;
    mode_ = PenFeedMode::None;
}

const char* PenFeed::Name() const {
    switch (mode_) {
    case PenFeedMode::Collection:
        return "UMDF feed collection";
    case PenFeedMode::ControlDevice:
        return "\\\\.\\QuillSpringPen";
    case PenFeedMode::None:
        break;
    }
    return "none";
}

PenFeedHandle FindPenFeedCollection(const PenCollectionSystem& system) {
    const std::optional<std::vector<std::wstring>> paths = system.list_interfaces();
    if (!paths) return kNoPenFeed;
    std::optional<std::wstring> fallback;
    for (const std::wstring& path : *paths) {
        if (!system.qualifies(path)) continue;
        if (system.is_pen_driver(path)) {
            // A driver collection that will not open does not end the scan; a later one may still
            // open.
            if (PenFeedHandle handle = system.open_for_write(path); handle != kNoPenFeed)
                return handle;
        } else if (!fallback) {
            // Only the first qualifying non-driver path is kept, and it is opened only after the
            // whole list was searched; its open result is returned as is.
            fallback = path;
        }
    }
    return fallback ? system.open_for_write(*fallback) : kNoPenFeed;
}

bool IsPenDriverParentId(std::wstring_view deviceId) {
    static constexpr std::wstring_view kPrefix = L"SWD\\QUILLSPRINGPEN\\";
    // Shorter ids cannot hold the prefix; an id exactly equal to the prefix matches.
    if (deviceId.size() < kPrefix.size()) return false;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        // Only the id is upper-cased; the prefix is already upper case.
        if (static_cast<wchar_t>(std::towupper(deviceId[i])) != kPrefix[i]) return false;
    }
    return true;
}

} // namespace quillspring
