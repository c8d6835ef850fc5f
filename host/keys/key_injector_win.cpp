/*
 * Turns a batch of key events into keyboard INPUT records sent in one SendInput call. It also
 * builds a macro session that sends keys this way, reads time from the system tick, and asks the
 * caller's callback whether macros are on.
 */
#include "host/keys/key_injector_win.h"

#include <windows.h>

#include <vector>

namespace quillspring {

KeySendResult SendKeyEvents(std::span<const KeyEvent> events) {
    std::vector<INPUT> inputs(events.size());
    for (size_t i = 0; i < events.size(); ++i) {
        INPUT& input = inputs[i];
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = events[i].vk;
        input.ki.wScan = 0;
        // dwFlags comes only from the down and extended fields: a down, plain key gets 0, and an
        // extended key-up gets KEYEVENTF_KEYUP | KEYEVENTF_EXTENDEDKEY.
        input.ki.dwFlags = (events[i].down ? 0 : KEYEVENTF_KEYUP) |
                           (events[i].extended ? KEYEVENTF_EXTENDEDKEY : 0);
        input.ki.time = 0;
        input.ki.dwExtraInfo = 0;
    }
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent == inputs.size()) return {true, 0};
    return {false, GetLastError()};
}

std::unique_ptr<MacroSession> MakeSystemMacroSession(const char* label,
                                                     std::function<bool()> enabled) {
    MacroSystem system;
    system.send_keys = SendKeyEvents;
    system.tick_ms = [] { return static_cast<uint32_t>(GetTickCount()); };
    system.macro_enabled = std::move(enabled);
    return std::make_unique<MacroSession>(label, std::move(system));
}

} // namespace quillspring
