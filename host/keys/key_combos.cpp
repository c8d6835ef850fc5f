#include "host/keys/key_combos.h"

#include <algorithm>
#include <array>

#include "host/base/log.h"

namespace quillspring {
namespace {

struct Modifier {
    uint16_t bit;
    uint16_t vk;
};

constexpr std::array<Modifier, 4> kModifiers{{
    {kKeyModifierCtrl, 0x11},  // VK_CONTROL
    {kKeyModifierShift, 0x10}, // VK_SHIFT
    {kKeyModifierAlt, 0x12},   // VK_MENU
    {kKeyModifierWin, 0x5B},   // VK_LWIN
}};

KeyEvent Event(uint16_t vk, bool down) {
    return KeyEvent{vk, down, IsExtendedKey(vk)};
}

unsigned long long Count(size_t n) {
    return static_cast<unsigned long long>(n);
}

} // namespace

bool IsExtendedKey(uint16_t vk) {
    return (vk >= 0x21 && vk <= 0x28)   // Page Up, Page Down, End, Home, the arrows
           || vk == 0x2D || vk == 0x2E  // Insert, Delete
           || vk == 0x5B || vk == 0x5C  // left and right Win
           || vk == 0x6F                // numeric pad divide
           || vk == 0xA3 || vk == 0xA5; // right Ctrl, right Alt
}

bool IsModifierKey(uint16_t vk) {
    return std::any_of(kModifiers.begin(), kModifiers.end(),
                       [vk](const Modifier& m) { return m.vk == vk; });
}

std::vector<KeyEvent> BuildKeyEvents(const KeyCombo& combo) {
    std::vector<uint16_t> mods;
    for (const Modifier& m : kModifiers) {
        if (combo.modifiers & m.bit) mods.push_back(m.vk);
    }
    std::vector<KeyEvent> events;
    const bool press =
        combo.action == kKeyActionPressAndRelease || combo.action == kKeyActionPressOnly;
    const bool release =
        combo.action == kKeyActionPressAndRelease || combo.action == kKeyActionReleaseOnly;
    if (press) {
        for (uint16_t vk : mods) events.push_back(Event(vk, true));
        for (uint8_t vk : combo.keys) events.push_back(Event(vk, true));
    }
    if (release) {
        for (auto it = combo.keys.rbegin(); it != combo.keys.rend(); ++it) {
            events.push_back(Event(*it, false));
        }
        for (auto it = mods.rbegin(); it != mods.rend(); ++it) events.push_back(Event(*it, false));
    }
    return events;
}

MacroSession::MacroSession(const char* label, MacroSystem system)
    : label_(label ? label : "?"), system_(std::move(system)) {}

MacroSession::~MacroSession() {
    ReleaseHeld("session end");
}

void MacroSession::HandleKeyCombo(const KeyCombo& combo) {
    if (system_.macro_enabled && !system_.macro_enabled()) {
        ReleaseHeld("macro off");
        return;
    }
    if (!firstChordLogged_) {
        firstChordLogged_ = true;
        HostLog("[bridge] macro[%s]: first KeyCombo — mods=0x%02x action=%u keys=%llu "
                "(client->bridge macro path OK)\n",
                label_.c_str(), static_cast<unsigned>(combo.modifiers),
                static_cast<unsigned>(combo.action), Count(combo.keys.size()));
    }
    const std::vector<KeyEvent> events = BuildKeyEvents(combo);
    (void)Send(events);
    ++chordsInjected_;
    const uint32_t now = system_.tick_ms ? system_.tick_ms() : 0;
    if (now - lastStatsTick_ >= 1000) {
        HostLog("[bridge] macro[%s]: %llu chords injected so far\n", label_.c_str(),
                static_cast<unsigned long long>(chordsInjected_));
        lastStatsTick_ = now;
    }
}

bool MacroSession::Send(std::span<const KeyEvent> events) {
    // The system refuses an empty batch (error 87); a chord with nothing in it is simply done.
    if (events.empty()) return true;
    NoteSent(events);
    const KeySendResult result =
        system_.send_keys ? system_.send_keys(events) : KeySendResult{false, 0};
    if (!result.ok && !sendFailureLogged_) {
        sendFailureLogged_ = true;
        HostLog("[bridge] macro[%s]: SendInput failed, GetLastError=%lu (injection needs an "
                "interactive desktop — is the bridge in session 1?)\n",
                label_.c_str(), result.error);
    }
    return result.ok;
}

// Whether or not the system took the batch, what it was asked counts as held: releasing a key
// that is not down does no harm, a key left down does.
void MacroSession::NoteSent(std::span<const KeyEvent> events) {
    for (const KeyEvent& e : events) {
        const auto it = std::find(held_.begin(), held_.end(), e.vk);
        if (e.down && it == held_.end()) held_.push_back(e.vk);
        if (!e.down && it != held_.end()) held_.erase(it);
    }
}

// Keys first, newest first, then the modifiers, newest first: the order a chord's own release
// phase uses.
void MacroSession::ReleaseHeld(const char* why) {
    if (held_.empty()) return;
    std::vector<KeyEvent> ups;
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (!IsModifierKey(*it)) ups.push_back(Event(*it, false));
    }
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
        if (IsModifierKey(*it)) ups.push_back(Event(*it, false));
    }
    HostLog("[bridge] macro[%s]: releasing %llu keys still held (%s)\n", label_.c_str(),
            Count(ups.size()), why);
    (void)Send(ups);
}

} // namespace quillspring
