// Key combinations from the device (the companion app's shortcut buttons): each chord becomes one
// batch of keyboard events handed to the system in a single call, so no other input can land in
// the middle of a chord.
//
// A `MacroSession` belongs to one device session and is called only on that session's reader
// thread. It remembers the keys it pressed and has not released yet: a press-only chord whose
// release never comes (the device left, the session ended, `macro` was turned off in between)
// must not leave Ctrl, Alt or Win held on the PC, so those keys are released when the `macro`
// setting is found off and when the session is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/input_messages.h"
#include "host/stream/session_parts.h"

namespace quillspring {

struct KeyEvent {
    uint16_t vk = 0;
    bool down = false;
    bool extended = false;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// Keys that Windows reports with the extended-key flag (lParam bit 24).
[[nodiscard]] bool IsExtendedKey(uint16_t vk);
[[nodiscard]] bool IsModifierKey(uint16_t vk);

// Modifiers down in table order, keys down in message order, keys up in reverse, modifiers up in
// reverse; the press and release phases as the chord's action asks. Unknown modifier bits are
// ignored.
std::vector<KeyEvent> BuildKeyEvents(const KeyCombo& combo);

struct KeySendResult {
    bool ok = false;
    unsigned long error = 0; // the system's error code when not every event was accepted
};

// What a macro session takes from the system.
struct MacroSystem {
    // Hands every event to the system in one call; never called with no events.
    std::function<KeySendResult(std::span<const KeyEvent> events)> send_keys;
    std::function<uint32_t()> tick_ms;   // a wrapping millisecond tick
    std::function<bool()> macro_enabled; // the `macro` setting, read at each chord
};

class MacroSession final : public ISessionMacro {
public:
    // A null label reads "?".
    MacroSession(const char* label, MacroSystem system);
    ~MacroSession() override; // releases the keys still held
    MacroSession(const MacroSession&) = delete;
    MacroSession& operator=(const MacroSession&) = delete;

    void HandleKeyCombo(const KeyCombo& combo) override;

    uint64_t ChordsInjected() const { return chordsInjected_; }
    // Keys pressed by this session and not released yet, in press order.
    const std::vector<uint16_t>& HeldKeys() const { return held_; }

private:
    bool Send(std::span<const KeyEvent> events);
    void NoteSent(std::span<const KeyEvent> events);
    void ReleaseHeld(const char* why);

    const std::string label_;
    const MacroSystem system_;
    bool firstChordLogged_ = false;
    bool sendFailureLogged_ = false;
    uint64_t chordsInjected_ = 0;
    uint32_t lastStatsTick_ = 0;
    std::vector<uint16_t> held_;
};

} // namespace quillspring
