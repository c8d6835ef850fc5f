// The synthetic pointer injector: one pen device (one contact, for the pen and its eraser end) and
// one touch device for fingers, fed with the tracker's frames. It belongs to one stylus session,
// which replaces it whenever it re-arms; its rectangle and capabilities are fixed for its life.
// Devices are created on first use, destroyed after a failed injection (at most once a second) and
// when the injector is destroyed; no release frames are sent then. Called on the session's reader
// and watchdog threads under the session's input mutex, never concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/input_messages.h"
#include "host/input/pointer_frames.h"
#include "host/stream/session_clock.h"

namespace quillspring {

enum class PointerDeviceKind : uint8_t { Pen, Touch };
using PointerDeviceHandle = uintptr_t; // 0: none

struct ScreenOrigin {
    int32_t x = 0;
    int32_t y = 0;
    int32_t dpi_x = 96;
    int32_t dpi_y = 96;
};

// The system's synthetic pointer devices. Each failing call hands back its own error code.
struct SyntheticPointerDevices {
    std::function<PointerDeviceHandle(PointerDeviceKind kind, uint32_t max_count, uint32_t& error)>
        create;
    std::function<bool(PointerDeviceHandle device, PointerDeviceKind kind,
                       std::span<const PointerFrame> frames, uint32_t& error)>
        inject;
    std::function<void(PointerDeviceHandle device)> destroy;
    // The virtual-screen origin and the system DPI, in physical pixels.
    std::function<ScreenOrigin()> screen;
};

// ok, or the error code of the call that failed (the first one when several did).
struct InjectOutcome {
    bool ok = true;
    uint32_t error = 0;

    void Fail(uint32_t code) {
        if (ok) error = code;
        ok = false;
    }
};

class SyntheticPointerInjector {
public:
    SyntheticPointerInjector(const SyntheticPointerDevices& devices, const InjectionRect& rect,
                             const InputCaps& caps, std::string label, MillisecondClock clock);
    ~SyntheticPointerInjector();
    SyntheticPointerInjector(const SyntheticPointerInjector&) = delete;
    SyntheticPointerInjector& operator=(const SyntheticPointerInjector&) = delete;

    InjectOutcome EnsurePenDevice();
    InjectOutcome EnsureTouchDevice();
    // One sample; a failure destroys the devices (rate-limited) so the next sample starts afresh.
    InjectOutcome InjectFrame(const InputSample& sample);
    // Every sample in order, going on after a failed one.
    InjectOutcome InjectFrames(const InputBatch& batch);
    void DestroyDevices();

    const InjectionRect& rect() const { return rect_; }
    uint32_t recreations() const { return recreations_; }
    // Whether a finger was left out since the last call because every touch contact was taken.
    bool TakeFingersDropped();

private:
    void RecreateAfterFailure(uint32_t error);
    void LogFirstInject(const PointerFrame& frame, const ScreenOrigin& origin);

    const SyntheticPointerDevices& devices_;
    InjectionRect rect_;
    uint32_t pen_mask_;
    uint32_t max_contacts_;
    std::string label_;
    MillisecondClock clock_;
    PointerTracker tracker_;
    PointerDeviceHandle pen_device_ = 0;
    PointerDeviceHandle touch_device_ = 0;
    uint32_t recreations_ = 0;
    std::optional<uint64_t> last_recreate_ms_;
    bool first_inject_logged_ = false;
};

} // namespace quillspring
