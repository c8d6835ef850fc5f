/*
 * Tests the chord-to-event expansion and the extended-key set directly, then drives MacroSession
 * through FakeSystem. FakeSystem records each batch handed to send_keys and lets a test set the
 * answer, the tick and the macro setting. The session tests check one send per chord and the log
 * lines and their throttling. They also check that keys left down by press-only chords are
 * released when macro goes off or the session ends.
 */
#include "host/keys/key_combos.h"

#include <gtest/gtest.h>

#include "host/base/log.h"

namespace quillspring {
namespace {

// The virtual-key codes the session uses for its four modifiers.
constexpr uint16_t kCtrl = 0x11, kShift = 0x10, kAlt = 0x12, kWin = 0x5B;

KeyEvent Down(uint16_t vk, bool extended = false) {
    return {vk, true, extended};
}
KeyEvent Up(uint16_t vk, bool extended = false) {
    return {vk, false, extended};
}

struct BuildCase {
    const char* name;
    KeyCombo combo;
    std::vector<KeyEvent> events;
};

TEST(BuildKeyEvents, Table) {
    // Each combo reads {modifier bits, action, keys}. The cases show Ctrl 0x1, Shift 0x2, Alt 0x4
    // and Win 0x8, and actions 0 press and release, 1 press only and 2 release only.
    const BuildCase cases[] = {
        {"ctrl shift C, press and release",
         {0x3, 0, {0x43}},
         {Down(kCtrl), Down(kShift), Down(0x43), Up(0x43), Up(kShift), Up(kCtrl)}},
        {"press only: modifiers then keys in order",
         {0x1, 1, {0x41, 0x42}},
         {Down(kCtrl), Down(0x41), Down(0x42)}},
        {"release only: keys in reverse, then modifiers in reverse",
         {0x5, 2, {0x41, 0x42}},
         {Up(0x42), Up(0x41), Up(kAlt), Up(kCtrl)}},
        {"win and left both extended",
         {0x8, 0, {0x25}},
         {Down(kWin, true), Down(0x25, true), Up(0x25, true), Up(kWin, true)}},
        {"all four modifiers in table order",
         {0xF, 1, {}},
         {Down(kCtrl), Down(kShift), Down(kAlt), Down(kWin, true)}},
        {"unknown modifier bit, no keys: nothing", {0x10, 0, {}}, {}},
        {"unknown action: nothing", {0x1, 3, {0x41}}, {}},
    };
    for (const BuildCase& c : cases) {
        EXPECT_EQ(BuildKeyEvents(c.combo), c.events) << c.name;
    }
}

TEST(BuildKeyEvents, ExtendedSet) {
    for (uint16_t vk = 0; vk < 256; ++vk) {
        // Restates the set on its own terms and checks every code from 0 to 255, so a key slipping
        // into or out of the set fails.
        const bool expected = (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E ||
                              vk == 0x5B || vk == 0x5C || vk == 0x6F || vk == 0xA3 || vk == 0xA5;
        EXPECT_EQ(IsExtendedKey(vk), expected) << "vk 0x" << std::hex << vk;
    }
}

// A system whose sends, clock and setting the test holds.
struct FakeSystem {
    std::vector<std::vector<KeyEvent>> calls;
    // Every send answers with this same result until the test changes it.
    KeySendResult answer{true, 0};
    uint32_t now = 5000;
    bool enabled = true;

    MacroSystem Make() {
        MacroSystem s;
        s.send_keys = [this](std::span<const KeyEvent> events) {
            calls.emplace_back(events.begin(), events.end());
            return answer;
        };
        s.tick_ms = [this] { return now; };
        s.macro_enabled = [this] { return enabled; };
        return s;
    }
};

TEST(MacroSession, ChordIsOneSendAndCounted) {
    FakeSystem fake;
    ScopedLogCapture log;
    MacroSession macro("usb", fake.Make());
    macro.HandleKeyCombo({0x3, 0, {0x43}});
    ASSERT_EQ(fake.calls.size(), 1u);
    // Two modifiers down, C down, C up and two modifiers up, all in the one call.
    EXPECT_EQ(fake.calls[0].size(), 6u);
    EXPECT_EQ(macro.ChordsInjected(), 1u);
    EXPECT_TRUE(macro.HeldKeys().empty());
    EXPECT_TRUE(log.Contains("[bridge] macro[usb]: first KeyCombo — mods=0x03 action=0 keys=1 "
                             "(client->bridge macro path OK)\n"));
}

TEST(MacroSession, EmptyChordSucceedsWithoutSend) {
    FakeSystem fake;
    ScopedLogCapture log;
    MacroSession macro(nullptr, fake.Make());
    // Bit 0x10 names no modifier and there are no keys, so the batch is empty: there is no send,
    // yet the chord is counted.
    macro.HandleKeyCombo({0x10, 0, {}});
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_EQ(macro.ChordsInjected(), 1u);
    EXPECT_TRUE(log.Contains("macro[?]: first KeyCombo"));
    EXPECT_FALSE(log.Contains("SendInput failed"));
}

TEST(MacroSession, MacroOffDropsChordSilently) {
    FakeSystem fake;
    fake.enabled = false;
    ScopedLogCapture log;
    {
        MacroSession macro("wifi", fake.Make());
        macro.HandleKeyCombo({0x1, 0, {0x43}});
        EXPECT_EQ(macro.ChordsInjected(), 0u);
    }
    EXPECT_TRUE(fake.calls.empty());
    // With nothing held, neither the off path nor the destructor has anything to release or log.
    EXPECT_EQ(log.Text(), "");
}

TEST(MacroSession, LogsOnceAndThrottlesStats) {
    FakeSystem fake;
    fake.answer = {false, 5};
    ScopedLogCapture log;
    MacroSession macro("usb", fake.Make());
    for (uint32_t step : {0u, 400u, 400u, 300u, 999u}) { // at 5000, 5400, 5800, 6100, 7099
        fake.now += step;
        // Key 0x7C alone, pressed and released; every send fails with error 5.
        macro.HandleKeyCombo({0, 0, {0x7C}});
    }
    const std::string text = log.Text();
    auto count = [&text](const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("first KeyCombo"), 1u);
    EXPECT_EQ(count("[bridge] macro[usb]: SendInput failed, GetLastError=5 (injection needs an "
                    "interactive desktop — is the bridge in session 1?)\n"),
              1u);
    // At 5000 (5000 ms after tick 0), then not before 6000: 6100, then not before 7100.
    EXPECT_TRUE(log.Contains("[bridge] macro[usb]: 1 chords injected so far\n"));
    EXPECT_TRUE(log.Contains("[bridge] macro[usb]: 4 chords injected so far\n"));
    EXPECT_EQ(count("chords injected so far"), 2u);
    EXPECT_EQ(macro.ChordsInjected(), 5u); // failed sends count too
}

TEST(MacroSession, PressOnlyThenReleaseOnly) {
    FakeSystem fake;
    ScopedLogCapture log;
    MacroSession macro("usb", fake.Make());
    macro.HandleKeyCombo({0x3, 1, {0x41, 0x42}});
    // Held keys are kept in press order: modifiers first, then the keys.
    EXPECT_EQ(macro.HeldKeys(), (std::vector<uint16_t>{kCtrl, kShift, 0x41, 0x42}));
    macro.HandleKeyCombo({0x3, 2, {0x41, 0x42}});
    EXPECT_TRUE(macro.HeldKeys().empty());
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1], (std::vector<KeyEvent>{Up(0x42), Up(0x41), Up(kShift), Up(kCtrl)}));
}

// A press-only chord whose release never comes must not leave keys down on the PC.
TEST(MacroSession, ReleasesHeldKeysAtSessionEnd) {
    FakeSystem fake;
    ScopedLogCapture log;
    {
        MacroSession macro("usb", fake.Make());
        macro.HandleKeyCombo({0x9, 1, {0x25}}); // Ctrl, Win, Left down
        macro.HandleKeyCombo({0x2, 1, {0x41}}); // Shift, A down
        macro.HandleKeyCombo({0x0, 2, {0x25}}); // Left up
    }
    // Three chords plus the release at destruction. The chords leave Ctrl, Win, Shift and A held,
    // since the third only lifted Left.
    ASSERT_EQ(fake.calls.size(), 4u);
    // Non-modifiers go newest first, then modifiers newest first; Win carries the extended flag.
    EXPECT_EQ(fake.calls[3],
              (std::vector<KeyEvent>{Up(0x41), Up(kShift), Up(kWin, true), Up(kCtrl)}));
    EXPECT_TRUE(log.Contains("[bridge] macro[usb]: releasing 4 keys still held (session end)\n"));
}

TEST(MacroSession, ReleasesHeldKeysWhenMacroTurnsOff) {
    FakeSystem fake;
    ScopedLogCapture log;
    MacroSession macro("usb", fake.Make());
    macro.HandleKeyCombo({0x4, 1, {0x09}}); // Alt, Tab down
    fake.enabled = false;
    macro.HandleKeyCombo({0x4, 2, {0x09}}); // the release arrives after macro went off
    ASSERT_EQ(fake.calls.size(), 2u);
    // The second call is the release of Tab and Alt made because macro is off; the release-only
    // chord itself is never sent.
    EXPECT_EQ(fake.calls[1], (std::vector<KeyEvent>{Up(0x09), Up(kAlt)}));
    EXPECT_TRUE(macro.HeldKeys().empty());
    macro.HandleKeyCombo({0x4, 1, {0x09}});
    EXPECT_EQ(fake.calls.size(), 2u); // still off: nothing more
}

TEST(MacroSession, RepeatedPressHoldsKeyOnce) {
    FakeSystem fake;
    MacroSession macro("usb", fake.Make());
    // Ctrl is pressed twice by press-only chords with no keys; the second press finds it already
    // held and adds no entry.
    macro.HandleKeyCombo({0x1, 1, {}});
    macro.HandleKeyCombo({0x1, 1, {}});
    EXPECT_EQ(macro.HeldKeys(), (std::vector<uint16_t>{kCtrl}));
}

} // namespace
} // namespace quillspring
