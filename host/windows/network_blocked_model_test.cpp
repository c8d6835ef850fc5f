/*
 * Checks the model with gtest: a table of key cases on the Choice and explanation pages, action
 * sequences that move between pages, refreshes after network checks, geometry and hit tests with
 * the default text heights, and the title size search. Each test starts from a default
 * NetworkBlockedState, so the defaults (focus Make private, e0-e2 of 58/18/18) are part of what is
 * verified.
 */
#include "host/windows/network_blocked_model.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

using Kind = BlockedKeyVerdict::Kind;

// Each case sets the page and focus, sends one key, and checks both the returned verdict and the
// focus left behind.
TEST(NetworkBlockedModel, KeysOnEveryPage) {
    struct Case {
        const char* what;
        bool explaining;
        int focus;
        BlockedKey key;
        bool repeat;
        int focus_after;
        BlockedKeyVerdict verdict;
    };
    constexpr int kLink = kBlockedSettingsLink, kNot = kBlockedNotNow, kMake = kBlockedMakePrivate;
    // Verdicts written as {Kind::Repaint} keep the element at kBlockedNone. "tab from outside"
    // puts a Go back focus on the Choice page, which counts as the link, so Tab lands on Not now.
    // "escape" passes repeat as true to show a held Escape still closes.
    const Case kCases[] = {
        {"tab from make", false, kMake, BlockedKey::Tab, false, kLink, {Kind::Repaint}},
        {"tab from link", false, kLink, BlockedKey::Tab, false, kNot, {Kind::Repaint}},
        {"tab from not now", false, kNot, BlockedKey::Tab, false, kMake, {Kind::Repaint}},
        {"shift+tab from make", false, kMake, BlockedKey::ShiftTab, false, kNot, {Kind::Repaint}},
        {"shift+tab from not now",
         false,
         kNot,
         BlockedKey::ShiftTab,
         false,
         kLink,
         {Kind::Repaint}},
        {"tab from outside", false, kBlockedGoBack, BlockedKey::Tab, false, kNot, {Kind::Repaint}},
        {"left from make", false, kMake, BlockedKey::Left, false, kNot, {Kind::Repaint}},
        {"right from link", false, kLink, BlockedKey::Right, false, kMake, {Kind::Repaint}},
        {"enter on make", false, kMake, BlockedKey::Enter, false, kMake, {Kind::Activate, kMake}},
        {"space on link", false, kLink, BlockedKey::Space, false, kLink, {Kind::Activate, kLink}},
        {"held enter does nothing", false, kMake, BlockedKey::Enter, true, kMake, {}},
        {"escape", false, kMake, BlockedKey::Escape, true, kMake, {Kind::Close}},
        {"explain: tab",
         true,
         kBlockedGoBack,
         BlockedKey::Tab,
         false,
         kBlockedContinue,
         {Kind::Repaint}},
        {"explain: left",
         true,
         kBlockedContinue,
         BlockedKey::Left,
         false,
         kBlockedGoBack,
         {Kind::Repaint}},
        {"explain: enter",
         true,
         kBlockedContinue,
         BlockedKey::Enter,
         false,
         kBlockedContinue,
         {Kind::Activate, kBlockedContinue}},
        {"explain: held space", true, kBlockedGoBack, BlockedKey::Space, true, kBlockedGoBack, {}},
    };
    // A new state for every case keeps one case's focus from leaking into the next.
    for (const Case& c : kCases) {
        NetworkBlockedState state;
        state.explaining = c.explaining;
        state.focus = c.focus;
        EXPECT_EQ(OnBlockedKey(state, c.key, c.repeat), c.verdict) << c.what;
        EXPECT_EQ(state.focus, c.focus_after) << c.what;
    }
    // On the success page Space closes; Tab has no effect there.
    NetworkBlockedState success;
    success.success = true;
    EXPECT_EQ(OnBlockedKey(success, BlockedKey::Space, false).kind, Kind::Close);
    EXPECT_EQ(OnBlockedKey(success, BlockedKey::Tab, false).kind, Kind::None);
}

// Walks Choice → Explanation → Choice and checks the focus each page change sets.
TEST(NetworkBlockedModel, ActionsMoveBetweenPages) {
    NetworkBlockedState state;
    state.Reset({"Home"});
    BlockedAction a = RunBlockedElement(state, kBlockedNotNow, false);
    EXPECT_TRUE(a.measure && a.resize);
    EXPECT_EQ(a.log, "not now - explaining");
    EXPECT_EQ(state.Page(), BlockedPage::Explanation);
    EXPECT_EQ(state.focus, kBlockedGoBack);
    a = RunBlockedElement(state, kBlockedGoBack, false);
    EXPECT_EQ(state.Page(), BlockedPage::Choice);
    EXPECT_EQ(state.focus, kBlockedMakePrivate);
    // The Choice height stays 528 whatever e0-e2 hold.
    EXPECT_EQ(state.Height(), 528);

    // With a run in progress, Make private must neither start a run nor clear the earlier failure.
    state.failed = true;
    a = RunBlockedElement(state, kBlockedMakePrivate, true);
    EXPECT_FALSE(a.start_run) << "one run at a time";
    EXPECT_TRUE(state.failed);
    a = RunBlockedElement(state, kBlockedMakePrivate, false);
    EXPECT_TRUE(a.start_run);
    EXPECT_FALSE(state.failed) << "a new run clears the failure text";
    EXPECT_TRUE(RunBlockedElement(state, kBlockedSettingsLink, false).open_settings);
    // Continue closes even though this state is on the Choice page, since RunBlockedElement does
    // not check the page.
    EXPECT_TRUE(RunBlockedElement(state, kBlockedContinue, false).close);
    EXPECT_EQ(RunBlockedElement(state, kBlockedContinue, false).log, "continuing without Wi-Fi");
}

// Follows one window through network checks: a changed list, a failure report, the switch to
// success, and Public networks returning.
TEST(NetworkBlockedModel, RefreshAfterANetworkCheck) {
    NetworkBlockedState state;
    state.Reset({"Home"});
    // The two names replace the single one, and the window only repaints.
    EXPECT_EQ(RefreshBlockedState(state, {"Cafe", "Home"}, false), BlockedRefresh::Repaint);
    EXPECT_EQ(state.names.size(), 2u);
    // A failure reported while the list is still non-empty sets the flag and only repaints.
    EXPECT_EQ(RefreshBlockedState(state, {"Home"}, true), BlockedRefresh::Repaint);
    EXPECT_TRUE(state.failed);

    // Explaining is set first to show that success also takes the window off the explanation page.
    state.explaining = true;
    EXPECT_EQ(RefreshBlockedState(state, {}, false), BlockedRefresh::Success);
    EXPECT_EQ(state.Page(), BlockedPage::Success);
    EXPECT_EQ(state.Height(), 312);
    EXPECT_EQ(state.focus, kBlockedDone);
    EXPECT_EQ(state.names, std::vector<std::string>{"Home"}) << "names stay for the success page";
    // A second empty list once success is showing is only a repaint.
    EXPECT_EQ(RefreshBlockedState(state, {}, false), BlockedRefresh::Repaint);
    EXPECT_EQ(RefreshBlockedState(state, {"Home"}, false), BlockedRefresh::Close)
        << "Public again while the success page shows";
}

// Expected geometry for 58/18/18: 58 + 76 = 134, 75 + 18 + 56 = 149, 134 + 149 + 20 = 303, 303 +
// 64 = 367.
TEST(NetworkBlockedModel, ExplanationGeometryAndHitTests) {
    EXPECT_EQ(ComputeExplanationGeometry(58, 18, 18), (ExplanationGeometry{134, 149, 303, 367}));
    NetworkBlockedState state;
    // y 480 lies within the Choice buttons' 464-504 band, and x 240 falls in the 234-246 gap.
    EXPECT_EQ(BlockedHitTest(state, 100, 480), kBlockedNotNow);
    EXPECT_EQ(BlockedHitTest(state, 300, 480), kBlockedMakePrivate);
    EXPECT_EQ(BlockedHitTest(state, 100, 410), kBlockedSettingsLink);
    EXPECT_EQ(BlockedHitTest(state, 240, 480), kBlockedNone) << "between the buttons";
    state.explaining = true;
    // y 310 falls inside the explanation buttons, which start at 303 and are 40 tall.
    EXPECT_EQ(BlockedHitTest(state, 100, 310), kBlockedGoBack);
    EXPECT_EQ(BlockedHitTest(state, 300, 310), kBlockedContinue);
    // The Choice buttons' rects are empty on the explanation page, so the same point hits nothing.
    EXPECT_EQ(BlockedHitTest(state, 100, 480), kBlockedNone);
    state.success = true;
    EXPECT_EQ(BlockedHitTest(state, 240, 260), kBlockedDone);
}

// 23 × 18 = 414 fits 424 at once. With 22 per pixel, 19 × 22 = 418 is the first fit. A constant
// 999 never fits, so the result falls back to 17.
TEST(NetworkBlockedModel, TitleShrinksToSeventeenWhenNothingFits) {
    EXPECT_EQ(ChooseBlockedTitleSize([](int size) { return size * 18; }), 23);
    EXPECT_EQ(ChooseBlockedTitleSize([](int size) { return size * 22; }), 19);
    EXPECT_EQ(ChooseBlockedTitleSize([](int) { return 999; }), 17);
}

} // namespace
} // namespace quillspring
