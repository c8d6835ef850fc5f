/*
 * Turns pen samples into absolute mouse events for Wintab mode, at most one per sample, and gives
 * each event its SendInput flags. Build keeps state between samples: the pen it follows, the held
 * button and its side, the last tip and barrel states for spotting presses, and the last sent
 * position. Release ends the stroke and is what Build returns when no pen is in range.
 */
#include "host/input/wintab_mouse.h"

#include <algorithm>

namespace quillspring {

namespace {
// The Windows MOUSEEVENTF bit values that SendInput expects.
constexpr uint32_t kMouseMove = 0x0001;
constexpr uint32_t kMouseLeftDown = 0x0002;
constexpr uint32_t kMouseLeftUp = 0x0004;
constexpr uint32_t kMouseRightDown = 0x0008;
constexpr uint32_t kMouseRightUp = 0x0010;
constexpr uint32_t kMouseVirtualDesk = 0x4000;
constexpr uint32_t kMouseAbsolute = 0x8000;
} // namespace

uint16_t ToAbsolute(int32_t p, int32_t origin, int32_t extent) {
    if (extent <= 0) return 0;
    const int64_t offset = std::max<int64_t>(static_cast<int64_t>(p) - origin, 0);
    // Rounds up so the system's floor(value * extent / 65536) lands back on the pixel: pixel 1 of
    // 1280 gives ceil(51.2) = 52, and 52 * 1280 / 65536 floors to 1.
    const int64_t value = (offset * 65536 + extent - 1) / extent;
    return static_cast<uint16_t>(std::min<int64_t>(value, 65535));
}

uint32_t MouseEventFlags(const WintabMouseEvent& event) {
    uint32_t flags = kMouseMove | kMouseVirtualDesk | kMouseAbsolute;
    if (event.action == kMouseActionDown) flags |= event.right ? kMouseRightDown : kMouseLeftDown;
    if (event.action == kMouseActionUp) flags |= event.right ? kMouseRightUp : kMouseLeftUp;
    return flags;
}

std::vector<WintabMouseEvent> WintabMouseState::Build(const InputSample& sample) {
    const PointerRecord* pen = nullptr;
    for (const PointerRecord& pointer : sample.pointers) {
        if (pointer.tool == kPointerToolFinger) continue;
        // While tracking, only the tracked id is taken, whatever its flags; otherwise the first
        // pen in range or touching is taken.
        const bool candidate = tracking_
                                   ? pointer.id == tracked_id_
                                   : (pointer.flags & (kPointerFlagInRange | kPointerFlagDown));
        if (candidate) {
            pen = &pointer;
            break;
        }
    }
    if (!pen || !(pen->flags & (kPointerFlagInRange | kPointerFlagDown))) return Release();
    tracking_ = true;
    tracked_id_ = pen->id;
    const int32_t px = target_rect.x + ToPixel(pen->x, target_rect.width);
    const int32_t py = target_rect.y + ToPixel(pen->y, target_rect.height);
    WintabMouseEvent event;
    event.x = ToAbsolute(px, virtual_screen_rect.x, virtual_screen_rect.width);
    event.y = ToAbsolute(py, virtual_screen_rect.y, virtual_screen_rect.height);
    const bool down = pen->flags & kPointerFlagDown;
    const bool barrel = pen->flags & kPointerFlagBarrel;
    // A press is a rising edge of the tip or of the barrel; a barrel held at the moment of the
    // press picks the right button.
    const bool new_press = (down && !last_tip_down_) || (barrel && !last_barrel_);
    bool button_down = button_down_;
    bool right_button = right_button_;
    if (!button_down && new_press) {
        event.action = kMouseActionDown;
        right_button = barrel;
        button_down = true;
    } else if (button_down && !down && (!right_button || !barrel)) {
        event.action = kMouseActionUp;
        button_down = false;
    }
    last_tip_down_ = down;
    last_barrel_ = barrel;
    event.right = right_button ? 1 : 0;
    std::vector<WintabMouseEvent> events;
    // Button changes always go out; a plain move goes out only when nothing was sent yet or the
    // position changed. The held-button state is committed only along with a sent event.
    if (event.action != kMouseActionMove || !emitted_ || event.x != last_x_ || event.y != last_y_) {
        last_x_ = event.x;
        last_y_ = event.y;
        emitted_ = true;
        button_down_ = button_down;
        right_button_ = right_button;
        events.push_back(event);
    }
    return events;
}

std::vector<WintabMouseEvent> WintabMouseState::Release() {
    std::vector<WintabMouseEvent> events;
    // The up goes to the last sent position, and the last position and emitted flag are kept.
    if (button_down_) {
        events.push_back({last_x_, last_y_, kMouseActionUp, static_cast<uint8_t>(right_button_)});
    }
    button_down_ = false;
    tracking_ = false;
    last_tip_down_ = false;
    last_barrel_ = false;
    return events;
}

} // namespace quillspring
