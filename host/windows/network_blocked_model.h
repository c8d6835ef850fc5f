// The network-blocked window as state and rules: its three pages, the keyboard focus and keys,
// hit tests, what each element does, how a network check updates it, and the explanation page's
// geometry. Portable; the window itself is network_blocked_window_win.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/windows/ui_kit.h"

namespace quillspring {

inline constexpr int kBlockedWidth = 480;
inline constexpr int kBlockedChoiceHeight = 528;
inline constexpr int kBlockedSuccessHeight = 312;

enum BlockedElement : int {
    kBlockedNone = -1,
    kBlockedNotNow = 0,
    kBlockedMakePrivate = 1,
    kBlockedSettingsLink = 2,
    kBlockedDone = 3,
    kBlockedGoBack = 4,
    kBlockedContinue = 5,
};

enum class BlockedPage { Choice, Explanation, Success };

// The explanation page's rows from the measured text heights E0 (body), E1 and E2 (card rows).
struct ExplanationGeometry {
    int card_top = 0;    // T
    int card_height = 0; // K
    int buttons_top = 0; // Y
    int height = 0;      // Y + 64
    friend bool operator==(const ExplanationGeometry&, const ExplanationGeometry&) = default;
};
ExplanationGeometry ComputeExplanationGeometry(int e0, int e1, int e2);

struct NetworkBlockedState {
    int focus = kBlockedMakePrivate;
    int hovered = kBlockedNone;
    int pressed = kBlockedNone;
    std::vector<std::string> names; // the window's copy of the Public network list
    bool success = false;
    bool explaining = false;
    bool failed = false; // the last make-private run failed
    int e0 = 58, e1 = 18, e2 = 18;

    BlockedPage Page() const {
        return success ? BlockedPage::Success
                       : (explaining ? BlockedPage::Explanation : BlockedPage::Choice);
    }
    int Height() const;
    void Reset(std::vector<std::string> list);
};

// Element rectangles on the page (logical pixels); empty for an element the page lacks.
UiRect BlockedElementRect(const NetworkBlockedState& state, int element);
int BlockedHitTest(const NetworkBlockedState& state, int x, int y);

enum class BlockedKey { Tab, ShiftTab, Left, Right, Enter, Space, Escape, Other };
struct BlockedKeyVerdict {
    enum class Kind { None, Repaint, Activate, Close } kind = Kind::None;
    int element = kBlockedNone;
    friend bool operator==(const BlockedKeyVerdict&, const BlockedKeyVerdict&) = default;
};
// repeat: an autorepeat key-down, on which Enter and Space do nothing.
BlockedKeyVerdict OnBlockedKey(NetworkBlockedState& state, BlockedKey key, bool repeat);

// What activating an element asks of the window; the state has been changed already.
struct BlockedAction {
    bool resize = false;    // to state.Height(), keeping the window's place
    bool measure = false;   // measure E0-E2 before resizing (Not now)
    bool start_run = false; // StartMakePrivateHelper
    bool open_settings = false;
    bool close = false;
    std::string log; // the log line's detail, empty for none
};
BlockedAction RunBlockedElement(NetworkBlockedState& state, int element, bool run_in_progress);

// A network check's result for the open window.
enum class BlockedRefresh { Repaint, Close, Success };
BlockedRefresh RefreshBlockedState(NetworkBlockedState& state, const std::vector<std::string>& list,
                                   bool failed);

// The explanation title's size: the largest of 23..18 whose one-line width fits 424, else 17.
int ChooseBlockedTitleSize(const std::function<int(int size)>& width_at);

} // namespace quillspring
