// The pen feed: finds and opens where the host's pen reports go, and writes them. That is the
// virtual pen driver's vendor HID collection (mode 1), or failing that the control device of a
// separately packaged pen driver (mode 2). One belongs to every stylus session; the session calls
// it under its input mutex. Every system call goes through a PenFeedSystem record, so the logic
// runs against fakes here and against Windows in pen_feed_win.cpp.
//
// A closed feed probes again at most every 5000 ms (ResetProbe allows the next Open at once). A
// failed write closes the feed and leaves the write's error as the thread's last error, for the
// caller's one reopen and resubmission.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hid_pen_report.h"

namespace quillspring {

// An open file handle, as the glue hands it over; 0 is none.
using PenFeedHandle = uintptr_t;
inline constexpr PenFeedHandle kNoPenFeed = 0;

inline constexpr uint32_t kPenFeedProbeIntervalMs = 5000;
inline constexpr uint32_t kPenControlIoctl =
    0x8A2B2000; // device type 0x8A2B, function 0x800, buffered

enum class PenFeedMode : uint8_t { None = 0, Collection = 1, ControlDevice = 2 };

struct PenFeedSystem {
    // The driver's collection opened for writing, or kNoPenFeed.
    std::function<PenFeedHandle()> find_collection;
    // "\\.\QuillSpringPen" opened for reading and writing, or kNoPenFeed.
    std::function<PenFeedHandle()> open_control_device;
    std::function<bool(PenFeedHandle, std::span<const uint8_t>)> write;
    std::function<bool(PenFeedHandle, uint32_t code, std::span<const uint8_t>)> ioctl;
    std::function<void(PenFeedHandle)> close;
    std::function<uint32_t()> last_error;
    std::function<void(uint32_t)> set_last_error;
    std::function<uint32_t()> tick_ms;
};

class PenFeed {
public:
    explicit PenFeed(PenFeedSystem system) : system_(std::move(system)) {}
    ~PenFeed() { Close(); }
    PenFeed(const PenFeed&) = delete;
    PenFeed& operator=(const PenFeed&) = delete;

    [[nodiscard]] bool Open();
    [[nodiscard]] bool Submit(const HidPenReport& report);
    void Close();
    void ResetProbe() { lastProbeTick_ = 0; }
    PenFeedMode Mode() const { return mode_; }
    // "UMDF feed collection", "\\.\QuillSpringPen" or "none", as the session's log lines say.
    const char* Name() const;

private:
    PenFeedSystem system_;
    PenFeedHandle handle_ = kNoPenFeed;
    PenFeedMode mode_ = PenFeedMode::None;
    uint32_t lastProbeTick_ = 0; // 0: never probed
};

// How FindPenFeedCollection sees the system's HID interfaces.
struct PenCollectionSystem {
    // Present HID interface paths in the system's order; nullopt when the list fails.
    std::function<std::optional<std::vector<std::wstring>>()> list_interfaces;
    // Vendor 0x0B4E, top-level usage page 0xFF00, 14-byte output report.
    std::function<bool(const std::wstring&)> qualifies;
    // The interface belongs to the pen driver's software device.
    std::function<bool(const std::wstring&)> is_pen_driver;
    std::function<PenFeedHandle(const std::wstring&)> open_for_write;
};

// The pen driver's qualifying collection wherever it stands in the list; else the first
// qualifying one that is not the pen driver's; kNoPenFeed when none opens.
PenFeedHandle FindPenFeedCollection(const PenCollectionSystem& system);

// True for a device id under the pen software device's enumerator ("SWD\QUILLSPRINGPEN\", any
// case).
bool IsPenDriverParentId(std::wstring_view deviceId);

} // namespace quillspring
