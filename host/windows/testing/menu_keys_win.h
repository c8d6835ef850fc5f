// Driving a real popup menu from a test with posted keys, as a person would with the keyboard.
//
// Keys reach a menu only while the menu's loop runs on the thread that opened it; posted before,
// or to another program's menu, they are lost. So a driver waits for that thread to enter the
// loop, posts to that thread's own popup, and then waits for the loop to end.
#pragma once

#include <windows.h>

#include <chrono>
#include <vector>

namespace quillspring {

// Waits for the thread's menu loop (false when it does not come in time), posts each key to its
// popup a moment apart, then waits for the loop to end (false when it does not in time).
[[nodiscard]] bool PressKeysInMenu(DWORD thread, const std::vector<WORD>& keys,
                                   std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace quillspring
