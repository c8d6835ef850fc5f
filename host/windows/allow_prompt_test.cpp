/*
 * Exercises the allow-prompt rules with GoogleTest: the registry's supersede and removal, the text
 * helpers, the button and code-box geometry, the prompt model's keys, clicks, hover and timer
 * order, and the console line assembler and queue. The model tests start 512 ticks before the
 * 32-bit wrap, so their time checks cross zero.
 */
#include "host/windows/allow_prompt.h"

#include <gtest/gtest.h>
#include <thread>

namespace quillspring {
namespace {

using namespace std::chrono_literals;

TEST(PendingApprovals, RedialSupersedesTheOlderAttemptsOfThatDeviceOnly) {
    PendingApprovalRegistry registry;
    auto first = std::make_shared<PendingApproval>(11);
    auto other = std::make_shared<PendingApproval>(12);
    auto second = std::make_shared<PendingApproval>(13);
    EXPECT_TRUE(registry.Add("fpA", first).empty());
    EXPECT_TRUE(registry.Add("fpB", other).empty());
    // Only the older entry of the same fingerprint, thread 11, comes back; fpB's entry stays
    // unmarked.
    EXPECT_EQ(registry.Add("fpA", second), std::vector<uint32_t>{11});
    EXPECT_TRUE(first->superseded.load());
    EXPECT_FALSE(second->superseded.load());
    EXPECT_FALSE(other->superseded.load());
    EXPECT_EQ(registry.Count("fpA"), 2u);

    registry.Remove("fpA", first);
    EXPECT_EQ(registry.Count("fpA"), 1u);
    registry.Remove("fpA", second);
    // The second Remove finds the fingerprint already erased and returns early.
    registry.Remove("fpA", second); // twice is harmless
    EXPECT_EQ(registry.Count("fpA"), 0u);
    EXPECT_EQ(registry.FingerprintCount(), 1u) << "an empty list takes its fingerprint with it";
}

TEST(AllowPromptTexts, CodeLabelAndConsoleAnswer) {
    EXPECT_EQ(PromptCodeText("582046"), "582 046");
    EXPECT_EQ(PromptCodeText("12345"), "12345");
    EXPECT_EQ(PromptCodeText(""), "");
    EXPECT_EQ(PromptLabelText("Tablet A8", "Qp4tWm2XzLa"), "Tablet A8 (Qp4tWm2XzLa)");
    EXPECT_EQ(PromptLabelText("", "Qp4tWm2XzLa"), "Qp4tWm2XzLa");

    struct Case {
        const char* line;
        bool yes;
    };
    // Only the first character counts: "yikes" allows, while " y" is refused for its leading space
    // and "" for being empty.
    constexpr Case cases[] = {{"y", true},  {"Yes", true}, {"yikes", true}, {"", false},
                              {"n", false}, {" y", false}, {"N", false}};
    for (const Case& c : cases) EXPECT_EQ(ConsoleAnswerIsYes(c.line), c.yes) << c.line;
}

TEST(AllowPromptLayout, ButtonsAndCodeBoxes) {
    EXPECT_EQ(PromptButtonRect(40, 0), (UiRect{28, 315, 214, 355}));
    EXPECT_EQ(PromptButtonRect(40, 1), (UiRect{226, 315, 412, 355}));
    struct Case {
        int x, y, hit;
    };
    // With body 40, left and top edges hit and right and bottom edges miss: x 214 and 412 and y
    // 355 miss, x 213 and 411 with y 354 hit.
    constexpr Case cases[] = {{28, 315, 0},  {213, 354, 0},  {214, 330, -1}, {226, 330, 1},
                              {411, 354, 1}, {412, 330, -1}, {300, 355, -1}, {100, 314, -1}};
    for (const Case& c : cases) EXPECT_EQ(PromptHitTest(40, c.x, c.y), c.hit) << c.x << "," << c.y;
    // Six boxes of 46, 8 apart and 22 after the third: 330 wide, centred in the 384-wide card.
    EXPECT_EQ(PromptCodeBoxLeft(0), 55);
    EXPECT_EQ(PromptCodeBoxLeft(2), 163);
    EXPECT_EQ(PromptCodeBoxLeft(3), 231);
    // Box 5 starts at 55+270+14 = 339 and ends at 385, so the row spans 330.
    EXPECT_EQ(PromptCodeBoxLeft(5) + kPromptCodeBoxWidth - PromptCodeBoxLeft(0), 330);
    // Both margins to the button edges 28 and 412 are 27: 55-28 and 412-385.
    EXPECT_EQ(PromptCodeBoxLeft(0) - 28, 412 - (PromptCodeBoxLeft(5) + kPromptCodeBoxWidth));
}

class AllowPromptModelTest : public ::testing::Test {
protected:
    AllowPromptModelTest() { model.shown_at = kShown; }
    static constexpr uint32_t kShown = 0xfffffe00; // the 32-bit tick wraps while it is open
    AllowPromptModel model;
};

TEST_F(AllowPromptModelTest, EnterIsIgnoredUntil700MsThenAnswersWithTheFocus) {
    // kShown + 699 wraps past zero, yet the unsigned difference is still 699, one short of the
    // guard.
    EXPECT_EQ(model.OnKey(PromptKey::Enter, kShown + 699), PromptAction::Default);
    EXPECT_EQ(model.OnKey(PromptKey::Space, kShown + 100), PromptAction::Default);
    EXPECT_EQ(model.OnKey(PromptKey::Enter, kShown + 700), PromptAction::Deny)
        << "\"Don't allow\" has the focus first";
    EXPECT_EQ(model.OnKey(PromptKey::Right, kShown + 800), PromptAction::Repaint);
    EXPECT_EQ(model.OnKey(PromptKey::Space, kShown + 900), PromptAction::Allow);
}

TEST_F(AllowPromptModelTest, TabLeftAndRightToggleTheFocus) {
    EXPECT_EQ(model.OnKey(PromptKey::Tab, kShown), PromptAction::Repaint);
    EXPECT_EQ(model.focused, 1);
    model.OnKey(PromptKey::Tab, kShown);
    EXPECT_EQ(model.focused, 0);
    // Left flips the focus back to Allow like Tab; Escape then denies despite that focus and
    // inside the guard time.
    model.OnKey(PromptKey::Left, kShown);
    EXPECT_EQ(model.focused, 1);
    EXPECT_EQ(model.OnKey(PromptKey::Escape, kShown), PromptAction::Deny);
    EXPECT_EQ(model.OnKey(PromptKey::Other, kShown), PromptAction::Default);
}

TEST_F(AllowPromptModelTest, AClickActsOnlyWhenReleasedOnThePressedButton) {
    const UiRect allow = PromptButtonRect(model.body_height, 1);
    const UiRect deny = PromptButtonRect(model.body_height, 0);
    EXPECT_EQ(model.OnButtonDown(allow.left + 5, allow.top + 5), PromptAction::Repaint);
    EXPECT_EQ(model.focused, 1);
    // Released beyond the Allow button's right edge: the press is cancelled with a repaint and
    // nothing is answered.
    EXPECT_EQ(model.OnButtonUp(allow.right + 5, allow.top + 5), PromptAction::Repaint)
        << "dragged off: nothing";
    EXPECT_EQ(model.pressed, -1);
    EXPECT_EQ(model.OnButtonUp(allow.left + 5, allow.top + 5), PromptAction::None)
        << "a release without a press";
    // A press at (5, 5) misses both buttons and leaves pressed at -1.
    EXPECT_EQ(model.OnButtonDown(5, 5), PromptAction::None);
    EXPECT_EQ(model.OnButtonDown(deny.left, deny.top), PromptAction::Repaint);
    EXPECT_EQ(model.OnButtonUp(deny.left + 1, deny.top + 1), PromptAction::Deny);
    EXPECT_EQ(model.OnButtonDown(allow.left, allow.top), PromptAction::Repaint);
    EXPECT_EQ(model.OnButtonUp(allow.left, allow.top), PromptAction::Allow);
}

TEST_F(AllowPromptModelTest, HoverRepaintsOnlyOnChange) {
    const UiRect allow = PromptButtonRect(model.body_height, 1);
    // Entering Allow changes hovered from -1 to 1; the next move stays on it.
    EXPECT_EQ(model.OnMouseMove(allow.left, allow.top), PromptAction::Repaint);
    EXPECT_EQ(model.OnMouseMove(allow.left + 1, allow.top), PromptAction::None);
    EXPECT_EQ(model.OnMouseLeave(), PromptAction::Repaint);
    EXPECT_EQ(model.OnMouseLeave(), PromptAction::None);
}

TEST_F(AllowPromptModelTest, TimerWithdrawsSupersedesOrQuitsInOrder) {
    struct Case {
        const char* what;
        uint32_t after;
        int watch;
        bool superseded, quitting;
        PromptEnd end;
        bool withdrawn;
    };
    // The cases pin the order: watch -1 with both flags set still ends HungUp, superseded wins
    // over quitting, and 109999 ms stays open while 110000 times out. Superseded alone is not
    // withdrawn.
    constexpr Case cases[] = {
        {"quiet", 109999, 0, false, false, PromptEnd::None, false},
        {"time limit", 110000, 0, false, false, PromptEnd::TimedOut, true},
        {"hung up", 10, 1, false, false, PromptEnd::HungUp, true},
        {"socket failed", 10, -1, true, true, PromptEnd::HungUp, true},
        {"superseded", 10, 0, true, true, PromptEnd::Superseded, false},
        {"quitting", 10, 0, false, true, PromptEnd::Quit, true},
    };
    for (const Case& c : cases) {
        // A fresh model per case, since Close keeps only the first outcome.
        AllowPromptModel m;
        m.shown_at = kShown;
        const PromptAction action = m.OnTimer(kShown + c.after, c.watch, c.superseded, c.quitting);
        EXPECT_EQ(m.end, c.end) << c.what;
        EXPECT_EQ(m.closed, c.end != PromptEnd::None) << c.what;
        EXPECT_EQ(action, c.end == PromptEnd::None ? PromptAction::None : PromptAction::Deny)
            << c.what;
        EXPECT_FALSE(m.allowed) << c.what;
        EXPECT_EQ(m.Withdrawn(), c.withdrawn) << c.what;
    }
}

TEST(ConsoleLines, EachAnswerComesFromItsOwnLine) {
    ConsoleLineAssembler assembler;
    std::vector<std::string> lines;
    // A 40-character line, then "y": the second question sees "y" only.
    assembler.Feed(std::string(40, 'n'), lines);
    EXPECT_TRUE(lines.empty());
    // The newline cuts the 16 stored n's to 15, and "y\r\n" loses its '\r'; "yes" then waits
    // without a newline.
    assembler.Feed("\ny\r\n", lines);
    assembler.Feed("yes", lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(15, 'n'));
    EXPECT_EQ(lines[1], "y");
    // Finish hands out the unterminated "yes" once; the second call has nothing left.
    EXPECT_EQ(assembler.Finish(), "yes");
    EXPECT_EQ(assembler.Finish(), std::nullopt);
    lines.clear();
    // A bare newline still yields an empty line.
    assembler.Feed("\n", lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "");
}

TEST(ConsoleLines, QueueHandsLinesThenEndsOrGivesUp) {
    ConsoleLineQueue queue;
    queue.Push("y");
    const auto never = [] { return false; };
    auto result = queue.Wait(10s, never);
    EXPECT_EQ(result.outcome, ConsoleLineQueue::Outcome::Line);
    EXPECT_EQ(result.line, "y");
    EXPECT_EQ(queue.Wait(1ms, never).outcome, ConsoleLineQueue::Outcome::TimedOut);
    // Quitting is checked before the deadline, so a 10 s wait returns Quit at once.
    EXPECT_EQ(queue.Wait(10s, [] { return true; }).outcome, ConsoleLineQueue::Outcome::Quit);

    // Whether the reader pushes before or during the Wait, the line comes ahead of the end mark,
    // which the next Wait reports.
    std::thread reader([&] {
        queue.Push("n");
        queue.PushEnd();
    });
    result = queue.Wait(60s, never);
    reader.join();
    EXPECT_EQ(result.outcome, ConsoleLineQueue::Outcome::Line);
    EXPECT_EQ(result.line, "n");
    EXPECT_EQ(queue.Wait(60s, never).outcome, ConsoleLineQueue::Outcome::End);
}

} // namespace
} // namespace quillspring
