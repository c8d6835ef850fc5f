/*
 * Tests KeepAwakeState against a fake that records each power call as a string and fails on
 * demand. The rig's settings function reads rig.settings at call time, so a test can change a
 * setting in the middle of a session and see when it takes effect. Tests check the exact call
 * sequence and log text through session guards, covering overlap, reuse of the handle, failures
 * and unbalanced ends.
 */
#include "host/power/keep_awake.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/base/log.h"

namespace quillspring {
namespace {

// Records every call; each call can be made to fail with an error code.
class FakePowerRequests final : public IPowerRequests {
public:
    // Zero makes the call succeed; any other value makes it fail and become LastError.
    uint32_t createError = 0;
    uint32_t systemError = 0;
    uint32_t displayError = 0;
    std::vector<std::string> calls;

    bool Create(std::string_view reason) override {
        calls.push_back("create " + std::string(reason));
        return Result(createError);
    }
    bool Set(PowerRequestKind kind) override {
        calls.push_back(std::string("set ") + Name(kind));
        return Result(kind == PowerRequestKind::SystemRequired ? systemError : displayError);
    }
    bool Clear(PowerRequestKind kind) override {
        calls.push_back(std::string("clear ") + Name(kind));
        // Clear always succeeds, so TurnOff never takes a failure path here.
        return true;
    }
    uint32_t LastError() const override { return lastError_; }

private:
    static const char* Name(PowerRequestKind kind) {
        return kind == PowerRequestKind::SystemRequired ? "system" : "display";
    }
    bool Result(uint32_t error) {
        // Like the system's last error, the code changes only when a call fails.
        if (error != 0) lastError_ = error;
        return error == 0;
    }
    uint32_t lastError_ = 0;
};

struct KeepAwakeRig {
    FakePowerRequests power;
    KeepAwakeSettings settings;
    // The lambda returns the current rig.settings, so a change is seen at the next transition of
    // the count.
    KeepAwakeState state{power, [this] { return settings; }};
};

TEST(KeepAwake, OverlappingSessionsTurnTheRequestOnOnceAndOffOnce) {
    ScopedLogCapture log;
    KeepAwakeRig rig;
    {
        KeepAwakeSessionGuard usb(rig.state);
        {
            KeepAwakeSessionGuard wifi(rig.state);
            EXPECT_EQ(rig.state.Sessions(), 2);
        }
        // Going from 2 sessions to 1 sends no clear: create and set system only.
        EXPECT_EQ(rig.power.calls.size(), 2u); // still on
    }
    EXPECT_EQ(rig.power.calls,
              (std::vector<std::string>{"create QuillSpring display session active", "set system",
                                        "clear system"}));
    EXPECT_EQ(log.Text(), "[power] keep-awake ON (system required; display sleep/lock left "
                          "alone)\n"
                          "[power] keep-awake OFF (no sessions)\n");

    // The handle is kept for the next session.
    { KeepAwakeSessionGuard again(rig.state); }
    // Three earlier calls plus set and clear; there is no second create, because the handle was
    // kept.
    EXPECT_EQ(rig.power.calls.size(), 5u);
    EXPECT_EQ(rig.power.calls[3], "set system");
}

TEST(KeepAwake, FailuresAreLoggedOncePerProcess) {
    {
        ScopedLogCapture log;
        KeepAwakeRig rig;
        rig.power.createError = 120;
        { KeepAwakeSessionGuard one(rig.state); }
        { KeepAwakeSessionGuard two(rig.state); }
        EXPECT_EQ(log.Text(), "[power] PowerCreateRequest failed (120) — PC may sleep "
                              "mid-session\n");
        // Create fails twice and TurnOn returns before any set, so nothing is cleared and the log
        // has one line.
        EXPECT_EQ(rig.power.calls.size(), 2u); // tried again, never set, never cleared
    }
    {
        ScopedLogCapture log;
        KeepAwakeRig rig;
        rig.power.systemError = 5;
        { KeepAwakeSessionGuard one(rig.state); }
        { KeepAwakeSessionGuard two(rig.state); }
        EXPECT_EQ(log.Text(), "[power] PowerSetRequest(system) failed (5) — PC may sleep "
                              "mid-session\n");
        // The second session finds the object already created and only retries set system; the
        // failure is not logged again.
        EXPECT_EQ(rig.power.calls,
                  (std::vector<std::string>{"create QuillSpring display session active",
                                            "set system", "set system"}));
    }
}

TEST(KeepAwake, SettingOffMeansNoRequestAtAll) {
    ScopedLogCapture log;
    KeepAwakeRig rig;
    rig.settings.keep_awake = false;
    { KeepAwakeSessionGuard session(rig.state); }
    EXPECT_TRUE(rig.power.calls.empty());
    EXPECT_EQ(log.Text(), "");
}

TEST(KeepAwake, RejectedDisplayRequestKeepsTheSystemRequest) {
    ScopedLogCapture log;
    KeepAwakeRig rig;
    rig.settings.keep_display_awake = true;
    rig.power.displayError = 50;
    { KeepAwakeSessionGuard session(rig.state); }
    EXPECT_EQ(rig.power.calls,
              (std::vector<std::string>{"create QuillSpring display session active", "set system",
                                        "set display", "clear system"}));
    EXPECT_EQ(log.Text(), "[power] keep-awake ON (system required); display request rejected "
                          "(50 — session 0?)\n"
                          "[power] keep-awake OFF (no sessions)\n");
}

TEST(KeepAwake, DisplayRequestIsClearedWithTheSystemRequest) {
    ScopedLogCapture log;
    KeepAwakeRig rig;
    rig.settings.keep_display_awake = true;
    { KeepAwakeSessionGuard session(rig.state); }
    EXPECT_EQ(rig.power.calls,
              (std::vector<std::string>{"create QuillSpring display session active", "set system",
                                        "set display", "clear system", "clear display"}));
    EXPECT_TRUE(log.Contains("[power] keep-awake ON (system + display required)\n"));
}

// Switching keepAwake off while a session runs must not leave the PC awake for good.
TEST(KeepAwake, RequestSetBeforeTheSettingWentOffIsStillCleared) {
    KeepAwakeRig rig;
    rig.settings.keep_display_awake = true;
    {
        KeepAwakeSessionGuard session(rig.state);
        rig.settings.keep_awake = false;
    }
    // The display request set at the start is cleared even though keep_awake was false by the time
    // the count returned to 0.
    EXPECT_EQ(rig.power.calls.back(), "clear display");
    // And switching it on while a session runs waits for the next first session.
    rig.power.calls.clear();
    {
        KeepAwakeSessionGuard session(rig.state);
        rig.settings.keep_awake = true;
    }
    // keep_awake was false when this session started, so nothing was set, and turning it on
    // mid-session sets nothing.
    EXPECT_TRUE(rig.power.calls.empty());
}

TEST(KeepAwake, UnbalancedEndIsIgnored) {
    KeepAwakeRig rig;
    // SessionDown with no session up must not touch the power object.
    rig.state.SessionDown();
    EXPECT_EQ(rig.state.Sessions(), 0);
    EXPECT_TRUE(rig.power.calls.empty());
}

} // namespace
} // namespace quillspring
