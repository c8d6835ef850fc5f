// Wintab-mode mouse: the pen stands in as the mouse for applications that read the pen through
// Wintab, which takes the position from the cursor and the buttons from mouse presses. The tip is
// the left button, the barrel button the right one. Portable; the session sends the events.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/input_messages.h"
#include "host/input/pointer_frames.h"

namespace quillspring {

inline constexpr uint8_t kMouseActionMove = 0;
inline constexpr uint8_t kMouseActionDown = 1;
inline constexpr uint8_t kMouseActionUp = 2;

// x and y are virtual-desktop absolute coordinates, 0..65535.
struct WintabMouseEvent {
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t action = kMouseActionMove;
    uint8_t right = 0;

    friend bool operator==(const WintabMouseEvent&, const WintabMouseEvent&) = default;
};

// A desktop pixel as an absolute mouse coordinate over the virtual desktop: the smallest value
// that the system maps back onto that pixel.
uint16_t ToAbsolute(int32_t p, int32_t origin, int32_t extent);
// The SendInput mouse flags of one event: move, virtual desk, absolute, and its button.
uint32_t MouseEventFlags(const WintabMouseEvent& event);

class WintabMouseState {
public:
    InjectionRect target_rect;
    InjectionRect virtual_screen_rect;

    std::vector<WintabMouseEvent> Build(const InputSample& sample);
    // Lets go of a held button at the last position and stops tracking.
    std::vector<WintabMouseEvent> Release();
    // The next event goes out even at the same position (a finger may have moved the cursor).
    void ForgetEmitted() { emitted_ = false; }
    bool button_down() const { return button_down_; }

private:
    bool tracking_ = false;
    uint8_t tracked_id_ = 0;
    bool button_down_ = false;
    bool right_button_ = false;
    bool last_tip_down_ = false;
    bool last_barrel_ = false;
    bool emitted_ = false;
    uint16_t last_x_ = 0;
    uint16_t last_y_ = 0;
};

// How many of the events the system accepted, and its error when it took fewer.
struct MouseSendResult {
    uint32_t accepted = 0;
    uint32_t error = 0;
};
using MouseSender = std::function<MouseSendResult(std::span<const WintabMouseEvent> events)>;

} // namespace quillspring
