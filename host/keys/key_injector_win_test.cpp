// The real SendInput path, watched by a low-level keyboard hook in another process. Only F13-F24
// (with Shift) are sent: injected keys reach every window of the display the tests share.
#include "host/keys/key_injector_win.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "common/testing/test_child_win.h"
#include "host/base/log.h"
#include "host/keys/testing/child_process_win.h"

namespace quillspring {
namespace {

using namespace std::chrono_literals;
using testing::BesideThisProgram;
using testing::ChildProcess;

constexpr uint16_t kF14 = 0x7D, kF21 = 0x84, kF22 = 0x85, kF23 = 0x86;

std::string Line(uint16_t vk, bool down, bool extended) {
    char text[64];
    std::snprintf(text, sizeof text, "key vk=0x%02x down=%d injected=1 extended=%d", vk,
                  down ? 1 : 0, extended ? 1 : 0);
    return text;
}

// The watcher's lines about the given keys, in order; Shift lines are reduced to "shift".
std::vector<std::string> Seen(const ChildProcess& watch, std::initializer_list<uint16_t> keys) {
    std::vector<std::string> seen;
    for (const std::string& line : watch.Lines()) {
        for (uint16_t vk : keys) {
            char prefix[24];
            std::snprintf(prefix, sizeof prefix, "key vk=0x%02x ", vk);
            if (line.rfind(prefix, 0) == 0) seen.push_back(line);
        }
        if (line.rfind("key vk=0x10 ", 0) == 0 || line.rfind("key vk=0xa0 ", 0) == 0 ||
            line.rfind("key vk=0xa1 ", 0) == 0) {
            seen.push_back(line.find("down=1") != std::string::npos ? "shift down" : "shift up");
        }
    }
    return seen;
}

bool WaitForCount(const ChildProcess& watch, std::initializer_list<uint16_t> keys, size_t count) {
    for (int i = 0; i < 250; ++i) {
        size_t n = 0;
        for (const std::string& s : Seen(watch, keys)) n += s.rfind("key", 0) == 0 ? 1 : 0;
        if (n >= count) return true;
        Sleep(20);
    }
    return false;
}

// The chord's own keys in exactly this order, with a Shift down before the first and a Shift up
// after the last. Shift lines of other tests' keys may come in between, so Shift is checked
// around the keys rather than in one run with them.
void ExpectShiftedChord(const ChildProcess& watch, std::initializer_list<uint16_t> keys,
                        const std::vector<std::string>& keyLines) {
    std::vector<std::string> seen;
    for (int i = 0; i < 250; ++i) { // the Shift up is the last event of the chord
        seen = Seen(watch, keys);
        const auto last = std::find(seen.begin(), seen.end(), keyLines.back());
        if (last != seen.end() && std::find(last, seen.end(), "shift up") != seen.end()) break;
        Sleep(20);
    }
    std::vector<std::string> own;
    for (const std::string& line : seen) {
        if (line.rfind("key", 0) == 0) own.push_back(line);
    }
    EXPECT_EQ(own, keyLines) << watch.Text();
    const auto first = std::find(seen.begin(), seen.end(), keyLines.front());
    const auto last = std::find(seen.begin(), seen.end(), keyLines.back());
    ASSERT_TRUE(first != seen.end() && last != seen.end()) << watch.Text();
    EXPECT_TRUE(std::find(seen.begin(), first, "shift down") != first) << watch.Text();
    EXPECT_TRUE(std::find(last, seen.end(), "shift up") != seen.end()) << watch.Text();
}

class KeyInjection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(watch_.Started());
        ASSERT_TRUE(watch_.WaitForLine("hooked", 20s)) << watch_.Text();
    }
    ChildProcess watch_{BesideThisProgram(L"qs_key_watch.exe"), {L"--seconds", L"60"}};
};

TEST_F(KeyInjection, ChordReachesAnotherProcessInOrder) {
    ScopedLogCapture log;
    {
        auto macro = MakeSystemMacroSession("wine", [] { return true; });
        macro->HandleKeyCombo({kKeyModifierShift, kKeyActionPressAndRelease, {kF21, kF22}});
    }
    ASSERT_TRUE(WaitForCount(watch_, {kF21, kF22}, 4)) << watch_.Text();
    ExpectShiftedChord(watch_, {kF21, kF22},
                       {Line(kF21, true, false), Line(kF22, true, false), Line(kF22, false, false),
                        Line(kF21, false, false)});
    EXPECT_TRUE(log.Contains("[bridge] macro[wine]: first KeyCombo — mods=0x02 action=0 keys=2"));
    EXPECT_FALSE(log.Contains("SendInput failed"));
}

TEST_F(KeyInjection, ExtendedFlagArrives) {
    const KeyEvent events[] = {{kF14, true, true}, {kF14, false, true}};
    ASSERT_TRUE(SendKeyEvents(events).ok);
    ASSERT_TRUE(WaitForCount(watch_, {kF14}, 2)) << watch_.Text();
    EXPECT_EQ(Seen(watch_, {kF14}),
              (std::vector<std::string>{Line(kF14, true, true), Line(kF14, false, true)}));
}

// A press-only chord whose release never came: ending the session lets go of the keys.
TEST_F(KeyInjection, SessionEndReleasesHeldKeys) {
    {
        auto macro = MakeSystemMacroSession("wine", [] { return true; });
        macro->HandleKeyCombo({kKeyModifierShift, kKeyActionPressOnly, {kF23}});
    }
    ASSERT_TRUE(WaitForCount(watch_, {kF23}, 2)) << watch_.Text();
    ExpectShiftedChord(watch_, {kF23}, {Line(kF23, true, false), Line(kF23, false, false)});
}

} // namespace
} // namespace quillspring
