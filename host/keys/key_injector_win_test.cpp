// The real SendInput path, watched by a low-level keyboard hook in another process. Only F13-F24
// (with Shift) are sent: injected keys reach every window of the display the tests share.
#include "host/keys/key_injector_win.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/keys/testing/child_process_win.h"
#include "host/log.h"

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
    const std::vector<std::string> expected{"shift down",           Line(kF21, true, false),
                                            Line(kF22, true, false), Line(kF22, false, false),
                                            Line(kF21, false, false), "shift up"};
    const std::vector<std::string> seen = Seen(watch_, {kF21, kF22});
    EXPECT_TRUE(std::search(seen.begin(), seen.end(), expected.begin(), expected.end()) !=
                seen.end())
        << watch_.Text();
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
    const std::vector<std::string> expected{"shift down", Line(kF23, true, false),
                                            Line(kF23, false, false), "shift up"};
    const std::vector<std::string> seen = Seen(watch_, {kF23});
    EXPECT_TRUE(std::search(seen.begin(), seen.end(), expected.begin(), expected.end()) !=
                seen.end())
        << watch_.Text();
}

} // namespace
} // namespace quillspring
