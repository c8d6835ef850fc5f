/*
 * Holds the portable rules of the network-blocked window. The success and explaining flags pick
 * one of three pages, and each page has a height and fixed or derived element rectangles. The
 * window passes mouse positions to BlockedHitTest and keys to OnBlockedKey, then hands the chosen
 * element to RunBlockedElement. Each of these changes NetworkBlockedState first and returns a
 * verdict or action for the window to carry out. RefreshBlockedState applies a network check in
 * the same way. The explanation page's layout depends on the measured text heights e0-e2, which
 * Reset keeps.
 */
#include "host/windows/network_blocked_model.h"

namespace quillspring {
namespace {

// True only for the three Choice page elements; OnBlockedKey treats any other focus on that page
// as the settings link.
bool IsChoice(int element) {
    return element == kBlockedNotNow || element == kBlockedMakePrivate ||
           element == kBlockedSettingsLink;
}

} // namespace

// Stacks the explanation page from the body height down. The card starts 76 below e0. It holds a
// first row of e1 + 57 (also the second row's offset in PaintExplanation) and a second row of e2 +
// 56. The buttons sit 20 below the card, and 64 more ends the page. With the defaults 58/18/18:
// card_top 134, card_height 75 + 74 = 149, buttons_top 303, height 367.
ExplanationGeometry ComputeExplanationGeometry(int e0, int e1, int e2) {
    ExplanationGeometry g;
    g.card_top = e0 + 76;
    g.card_height = (e1 + 57) + e2 + 56;
    g.buttons_top = g.card_top + g.card_height + 20;
    g.height = g.buttons_top + 64;
    return g;
}

// Choice and Success have fixed heights; only the explanation page follows the measured e0-e2.
int NetworkBlockedState::Height() const {
    switch (Page()) {
    case BlockedPage::Success:
        return kBlockedSuccessHeight;
    case BlockedPage::Explanation:
        return ComputeExplanationGeometry(e0, e1, e2).height;
    case BlockedPage::Choice:
        // Breaking out to the return below also covers any value outside the enum.
        break;
    }
    return kBlockedChoiceHeight;
}

// Returns every field to its default (focus Make private, no hover or press, all flags false) and
// installs the new list, but carries the last measured text heights over.
void NetworkBlockedState::Reset(std::vector<std::string> list) {
    // Saved first because the default assignment would put them back to 58/18/18.
    const int m0 = e0, m1 = e1, m2 = e2;
    *this = NetworkBlockedState{};
    names = std::move(list);
    e0 = m0;
    e1 = m1;
    e2 = m2;
}

// An element missing from the current page gets an empty UiRect, which BlockedHitTest skips
// through Width() > 0.
UiRect BlockedElementRect(const NetworkBlockedState& state, int element) {
    switch (state.Page()) {
    case BlockedPage::Success:
        // Done is the success page's only element; every other element there is empty.
        return element == kBlockedDone ? UiRect{28, 248, 452, 288} : UiRect{};
    case BlockedPage::Explanation: {
        const int y = ComputeExplanationGeometry(state.e0, state.e1, state.e2).buttons_top;
        if (element == kBlockedGoBack) return {28, y, 234, y + 40};
        if (element == kBlockedContinue) return {246, y, 452, y + 40};
        return {};
    }
    case BlockedPage::Choice:
        break;
    }
    // Choice page rects are fixed. The two buttons span 28-234 and 246-452, leaving a 12-pixel gap
    // that hits nothing.
    switch (element) {
    case kBlockedNotNow:
        return {28, 464, 234, 504};
    case kBlockedMakePrivate:
        return {246, 464, 452, 504};
    case kBlockedSettingsLink:
        return {80, 408, 290, 428};
    default:
        return {};
    }
}

// Tries the elements in a fixed order and returns the first whose non-empty rect contains the
// point, or kBlockedNone when none does.
int BlockedHitTest(const NetworkBlockedState& state, int x, int y) {
    static constexpr int kOrder[] = {kBlockedNotNow, kBlockedMakePrivate, kBlockedSettingsLink,
                                     kBlockedDone,   kBlockedGoBack,      kBlockedContinue};
    for (int element : kOrder) {
        const UiRect rect = BlockedElementRect(state, element);
        if (rect.Width() > 0 && rect.Contains(x, y)) return element;
    }
    return kBlockedNone;
}

BlockedKeyVerdict OnBlockedKey(NetworkBlockedState& state, BlockedKey key, bool repeat) {
    using Kind = BlockedKeyVerdict::Kind;
    // Escape is checked before the repeat test, so even a held Escape closes the window from any
    // page.
    if (key == BlockedKey::Escape) return {Kind::Close, kBlockedNone};
    const bool press = (key == BlockedKey::Enter || key == BlockedKey::Space);
    if (press && repeat) return {};
    switch (state.Page()) {
    case BlockedPage::Success:
        return press ? BlockedKeyVerdict{Kind::Close, kBlockedNone} : BlockedKeyVerdict{};
    case BlockedPage::Explanation:
        // Toggle keys on the explanation page flip between Go back and Continue; any other focus
        // value becomes Go back.
        if (press) return {Kind::Activate, state.focus};
        if (key == BlockedKey::Tab || key == BlockedKey::ShiftTab || key == BlockedKey::Left ||
            key == BlockedKey::Right) {
            state.focus = state.focus == kBlockedGoBack ? kBlockedContinue : kBlockedGoBack;
            return {Kind::Repaint, kBlockedNone};
        }
        return {};
    case BlockedPage::Choice:
        break;
    }
    // Enter or Space activates whatever focus holds, including an element from another page.
    if (press) return {Kind::Activate, state.focus};
    // The cycle link -> Not now -> Make it private -> link; a focus outside it is the link.
    const int at = IsChoice(state.focus) ? state.focus : kBlockedSettingsLink;
    switch (key) {
    case BlockedKey::Tab:
        state.focus = at == kBlockedSettingsLink ? kBlockedNotNow
                      : at == kBlockedNotNow     ? kBlockedMakePrivate
                                                 : kBlockedSettingsLink;
        return {Kind::Repaint, kBlockedNone};
    case BlockedKey::ShiftTab:
        state.focus = at == kBlockedSettingsLink  ? kBlockedMakePrivate
                      : at == kBlockedMakePrivate ? kBlockedNotNow
                                                  : kBlockedSettingsLink;
        return {Kind::Repaint, kBlockedNone};
    case BlockedKey::Left:
    case BlockedKey::Right:
        // Left and Right only toggle the two buttons, so from the link either key lands on Make
        // private.
        state.focus = state.focus == kBlockedMakePrivate ? kBlockedNotNow : kBlockedMakePrivate;
        return {Kind::Repaint, kBlockedNone};
    default:
        return {};
    }
}

// The state changes happen here and the returned flags tell the window what else to do. Any
// element not listed, kBlockedNone included, yields an empty action.
BlockedAction RunBlockedElement(NetworkBlockedState& state, int element, bool run_in_progress) {
    BlockedAction action;
    switch (element) {
    case kBlockedNotNow:
        state.explaining = true;
        // Hover and press are cleared because the element rects change with the page.
        state.hovered = state.pressed = kBlockedNone;
        state.focus = kBlockedGoBack;
        action.measure = action.resize = true;
        action.log = "not now - explaining";
        break;
    case kBlockedGoBack:
        state.explaining = false;
        state.hovered = state.pressed = kBlockedNone;
        state.focus = kBlockedMakePrivate;
        // No measure is needed going back, because the Choice height is fixed.
        action.resize = true;
        action.log = "back to the choice";
        break;
    case kBlockedMakePrivate:
        // While a run is in progress the click does nothing and leaves the failure flag as it is.
        if (run_in_progress) break;
        state.failed = false;
        action.start_run = true;
        action.log = "make private";
        break;
    case kBlockedSettingsLink:
        // No log line here; the window logs whether opening the settings worked.
        action.open_settings = true;
        break;
    case kBlockedDone:
        action.close = true;
        break;
    case kBlockedContinue:
        action.close = true;
        action.log = "continuing without Wi-Fi";
        break;
    default:
        break;
    }
    return action;
}

// The failed flag is only ever set here; RunBlockedElement clears it when a new run starts.
BlockedRefresh RefreshBlockedState(NetworkBlockedState& state, const std::vector<std::string>& list,
                                   bool failed) {
    if (failed) state.failed = true;
    if (!list.empty()) {
        // A Public network appearing while the success page shows means the change was undone, so
        // the window closes.
        if (state.success) return BlockedRefresh::Close;
        state.names = list;
        return BlockedRefresh::Repaint;
    }
    // An empty list once success is already shown changes nothing.
    if (state.success) return BlockedRefresh::Repaint;
    // Names are left as they were so the success text can still name the network.
    state.success = true;
    state.explaining = false;
    state.hovered = state.pressed = kBlockedNone;
    state.focus = kBlockedDone;
    return BlockedRefresh::Success;
}

// Tries sizes from 23 down to 18 and returns the first whose width is at most 424, the width of
// the 28-452 title rect. For example, with width 22 per pixel: 23→506, 22→484, 21→462, 20→440,
// 19→418, giving 19. It returns 17 without measuring when nothing fits.
int ChooseBlockedTitleSize(const std::function<int(int size)>& width_at) {
    for (int size = 23; size >= 18; --size) {
        if (width_at(size) <= 424) return size;
    }
    return 17;
}

} // namespace quillspring
