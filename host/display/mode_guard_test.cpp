/*
 * Calls the two commit functions directly on a fake desktop with stepped time, and runs a
 * ModeGuard worker on a virtual clock. Each test then checks the fake's journal of mode changes
 * and the captured log lines. The fixture starts with a physical panel at (0,0) and a slot-1
 * virtual screen to its right. Tests reshape the fake as their scenario needs, and callbacks
 * registered with clock.At play the later requests, DisplayIds and replugs.
 */
#include "host/display/mode_guard.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/display/testing/fake_desktop.h"
#include "host/display/testing/virtual_clock.h"

namespace quillspring {
namespace {

using testing::FakeDesktop;
using testing::FakeDisplay;
using testing::SteppedTime;
using testing::VirtualClock;
using testing::VirtualDisplayModes;

// These are the names of the panel, the slot-1 virtual screen and a slot-2 screen that one test
// adds. They appear verbatim in the fake's journal lines.
const std::string kPanel = "\\\\.\\DISPLAY1";
const std::string kScreen = "\\\\.\\DISPLAY2";
const std::string kSecond = "\\\\.\\DISPLAY3";

// Builds a mode at a desktop position; the rate defaults to 60, so most tests pass only size and
// position.
DisplayMode At(uint32_t w, uint32_t h, int32_t x, int32_t y, uint32_t hz = 60) {
    return {w, h, 32, hz, 0, x, y};
}

// The slot makes the fake report VirtualContainerIdFamily::Member(slot) as this display's
// container id, which is how slot1 and slot2 below find their own screen; its mode list is
// VirtualDisplayModes().
FakeDisplay Virtual(const std::string& name, uint32_t slot, DisplayMode current) {
    FakeDisplay display;
    display.name = name;
    display.adapter_string = "QuillSpring Screen";
    display.slot = slot;
    display.modes = VirtualDisplayModes();
    display.current = current;
    return display;
}

// The search restarts one character after each hit, so overlapping hits are counted too.
size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ModeGuardTest : public ::testing::Test {
protected:
    // The panel has no slot, so neither slot1 nor slot2 ever matches it, and it lists only
    // 1920x1080; mode_diag is turned off for every test.
    void SetUp() override {
        FakeDisplay panel;
        panel.name = kPanel;
        panel.adapter_string = "Contoso Graphics";
        panel.modes = {At(1920, 1080, 0, 0)};
        panel.current = At(1920, 1080, 0, 0);
        desktop.Add(panel);
        desktop.Add(Virtual(kScreen, 1, At(1920, 1080, 1920, 0)));
        system = desktop.System();
        switches.mode_diag = false;
    }

    // Stop joins the worker while the fake desktop and clock it calls into still exist; a test
    // that already stopped the guard is unaffected, as a second call does nothing.
    void TearDown() override {
        if (guard) guard->Stop();
    }

    // Context for the direct commit calls: its clock and waits go to SteppedTime, so every wait a
    // commit makes shows up in time.now.
    DisplayContext Context() {
        return {system, state, switches, [this] { return time.now; },
                [this](uint32_t ms) { return time.Wait(ms); }};
    }

    // The guard reads the fixture's settings field at each commit and waits on the VirtualClock,
    // which RunUntil advances.
    ModeGuard& StartGuard() {
        ModeGuardEnvironment env;
        env.system = system;
        env.topology = &state;
        env.switches = switches;
        env.settings = [this] { return settings; };
        env.clock = &clock;
        guard = std::make_unique<ModeGuard>(std::move(env));
        guard->Start();
        return *guard;
    }

    FakeDesktop desktop;
    DisplaySystem system;
    DisplayTopologyState state;
    DisplaySwitches switches;
    ModeGuardSettings settings;
    SteppedTime time;
    VirtualClock clock;
    std::unique_ptr<ModeGuard> guard;
    const Guid slot1 = VirtualContainerIdFamily::Member(1);
    const Guid slot2 = VirtualContainerIdFamily::Member(2);
};

TEST_F(ModeGuardTest, FullCommitPicksTheBestFitAndItsRate) {
    struct Case {
        uint32_t w, h, hz;
        std::string change;
    };
    // Each case first resets the screen to 1920x1080. In the expected lines, 3840x2160 asked at
    // 120 Hz lands at 60 although the fake lists 120 for it, a rate of 0 becomes 60, and an
    // unchanged size takes the refresh-only path.
    const Case cases[] = {
        {2400, 1080, 60, "full \\\\.\\DISPLAY2 2400x1080@60 orient=0 -> 0"},
        {3840, 2160, 120, "full \\\\.\\DISPLAY2 3840x2160@60 orient=0 -> 0"},
        {2560, 976, 120, "full \\\\.\\DISPLAY2 2560x976@120 orient=0 -> 0"},
        {2560, 1440, 0, "full \\\\.\\DISPLAY2 2560x1440@60 orient=0 -> 0"},
        {1920, 1080, 120, "refresh \\\\.\\DISPLAY2 120 -> 0"},
    };
    for (const Case& c : cases) {
        desktop.SetCurrent(kScreen, At(1920, 1080, 1920, 0));
        EXPECT_TRUE(CommitClientResolution(Context(), c.w, c.h, c.hz, slot1)) << c.change;
        EXPECT_EQ(desktop.Changes().back(), c.change);
    }
    // Exactly one change line per case, so no case needed a retry.
    EXPECT_EQ(desktop.Changes().size(), std::size(cases));
}

TEST_F(ModeGuardTest, RefreshOnlyPathsAndImplausibleRates) {
    ScopedLogCapture log;
    // 1920x1080@60 is already the screen's mode, so the call returns true with nothing journaled.
    EXPECT_TRUE(CommitClientResolution(Context(), 1920, 1080, 60, slot1));
    EXPECT_TRUE(log.Contains("[mode] best-fit 1920x1080 orient=0 already current; refresh-only"));
    EXPECT_TRUE(log.Contains("[mode] \\\\.\\DISPLAY2 already at 60 Hz; no change"));
    // A zero rate is refused before any display call.
    EXPECT_FALSE(CommitRefreshOnly(Context(), 1920, 1080, 0, slot1));
    EXPECT_TRUE(log.Contains("[mode] implausible refresh 0 Hz; ignoring"));
    // 75 Hz is not in VirtualDisplayModes, so the fake answers -2 and the commit returns false.
    EXPECT_FALSE(CommitRefreshOnly(Context(), 1920, 1080, 75, slot1));
    EXPECT_TRUE(
        log.Contains("[mode] ChangeDisplaySettingsEx(75 Hz) on \\\\.\\DISPLAY2 failed (-2)"));
    // The failed 75 Hz attempt is the only change line of the three calls.
    EXPECT_TRUE(desktop.Changes().size() == 1);
}

TEST_F(ModeGuardTest, RetriesTheAskedRateThenTheModesOwn) {
    // The fake fails the screen's next three changes with -2.
    desktop.FailChanges(kScreen, -2, 3);
    ScopedLogCapture log;
    // 1920x864 is listed at 120 because its area equals 1920*864. Three attempts fail at the asked
    // 120 Hz, then the mode's own 60 Hz succeeds as the fourth change.
    EXPECT_TRUE(CommitClientResolution(Context(), 1920, 864, 120, slot1));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_TRUE(log.Contains("[mode] commit 1920x864@120 orient=0 failed (-2), attempt " +
                                 std::to_string(attempt)));
    }
    EXPECT_TRUE(log.Contains("[mode] resolution commit OK 1920x864@60 orient=0"));
    EXPECT_EQ(desktop.Changes().size(), 4u);
    // 900 ms of waits pass on the stepped time across the four attempts.
    EXPECT_EQ(time.now, 900u);

    // Equal candidates are tried once: three attempts in all.
    desktop.FailChanges(kScreen, -2, 10);
    // From 1280x720 a full change is needed, so the refresh-only path cannot end the commit.
    desktop.SetCurrent(kScreen, At(1280, 720, 1920, 0));
    const size_t before = desktop.Changes().size();
    // The asked 60 Hz equals the mode's own rate, so the candidates coincide; all three attempts
    // fail and the commit returns false.
    EXPECT_FALSE(CommitClientResolution(Context(), 1920, 864, 60, slot1));
    EXPECT_EQ(desktop.Changes().size() - before, 3u);
}

TEST_F(ModeGuardTest, TargetGuardWaitsForTheDisplayIdThenUsesTheOwnDisplay) {
    ModeGuard& g = StartGuard();
    ScopedLogCapture log;
    // The DisplayId arrives 800 ms after the request; until then the guard holds the request.
    clock.At(800, [&] { g.SetSessionDisplayId(slot1); });
    g.RequestClientMode({2560, 1440, 60});
    ASSERT_TRUE(clock.RunUntil(5000));
    EXPECT_TRUE(
        log.Contains("[mode] target guard: hold 2560x1440 until this session's DisplayId 0x0B"));
    EXPECT_TRUE(log.Contains("[mode] target guard: 2560x1440 -> own display after ~800 ms"));
    EXPECT_TRUE(log.Contains("[extend] quillspring display already active with a real mode"))
        << "the DisplayId asks for the extend once";
    EXPECT_EQ(desktop.Changes(),
              std::vector<std::string>{"full \\\\.\\DISPLAY2 2560x1440@60 orient=0 -> 0"});
    // The hold line appears once although the request is re-armed while waiting.
    EXPECT_EQ(Count(log.Text(), "[mode] target guard: hold"), 1u)
        << "the re-armed request is the same";
}

TEST_F(ModeGuardTest, WithoutADisplayIdTheFirstDisplayIsTakenAfterThreeSeconds) {
    ModeGuard& g = StartGuard();
    ScopedLogCapture log;
    g.RequestClientMode({2560, 1440, 60});
    // At 2900 ms the guard is still holding. By 4000 it has fallen back to the first virtual
    // display after about 3000 ms.
    ASSERT_TRUE(clock.RunUntil(2900));
    EXPECT_TRUE(desktop.Changes().empty());
    ASSERT_TRUE(clock.RunUntil(4000));
    EXPECT_TRUE(
        log.Contains("[mode] target guard: 2560x1440 -> first display (no 0x0B) after ~3000 ms"));
    EXPECT_EQ(desktop.Changes(),
              std::vector<std::string>{"full \\\\.\\DISPLAY2 2560x1440@60 orient=0 -> 0"});
}

TEST_F(ModeGuardTest, OrientationGuardWaitsForThePortraitReplugAndRestartsWhenSuperseded) {
    ModeGuard& g = StartGuard();
    g.SetSessionDisplayId(slot1);
    // Letting the worker reach 100 ms first puts the request at 100 ms, so the portrait replug at
    // 1000 gives the 900 ms in the log.
    ASSERT_TRUE(clock.RunUntil(100));
    ScopedLogCapture log;
    const DisplayMode portrait = At(1080, 2400, 1920, 0);
    clock.At(1000, [&] { desktop.SetCurrent(kScreen, portrait); });
    g.RequestClientMode({1080, 2400, 60});
    ASSERT_TRUE(clock.RunUntil(2000));
    EXPECT_TRUE(log.Contains("[mode] orientation guard: hold 1080x2400, display is 1920x1080 -> "
                             "waiting for the driver's re-cycle"));
    EXPECT_TRUE(
        log.Contains("[mode] orientation guard: 1080x2400 after 900 ms (display 1080x2400)"));
    EXPECT_TRUE(log.Contains("[mode] best-fit 1080x2400 orient=0 already current; refresh-only"));
    // The display turned portrait at the asked size and rate by itself, so nothing was changed.
    EXPECT_TRUE(desktop.Changes().empty());

    // Landscape again: a newer portrait request restarts the 1500 ms count.
    desktop.SetCurrent(kScreen, At(1920, 1080, 1920, 0));
    // The second portrait request starts holding at 2000 ms. Its 1500 ms count would end at 3500,
    // but the newer request at 2600 restarts it, and the replug at 3900 (1900 ms after the first
    // request) ends the hold.
    clock.At(2600, [&] { g.RequestClientMode({1440, 2560, 60}); });
    clock.At(3900, [&] { desktop.SetCurrent(kScreen, portrait); });
    g.RequestClientMode({1080, 2400, 60});
    ASSERT_TRUE(clock.RunUntil(6000));
    EXPECT_TRUE(log.Contains("[mode] orientation guard: superseded by 1440x2560"));
    EXPECT_TRUE(
        log.Contains("[mode] orientation guard: 1440x2560 after 1900 ms (display 1080x2400)"));
    // Only the newer size is committed, as a full change from 1080x2400.
    EXPECT_EQ(desktop.Changes(),
              std::vector<std::string>{"full \\\\.\\DISPLAY2 1440x2560@60 orient=0 -> 0"});
}

TEST_F(ModeGuardTest, AnAbsentOwnDisplayNeverLetsTheGuardTouchAnotherSessionsDisplay) {
    // Slot 1's screen sits at a negative x, so a reposition that touched it would show in the
    // journal.
    desktop.SetCurrent(kScreen, At(1920, 1080, -1920, 0));
    ModeGuard& g = StartGuard();
    g.SetSessionDisplayId(slot2); // session B; its monitor is being re-plugged
    ScopedLogCapture log;
    g.RequestClientMode({2560, 1440, 120});
    // The extend waits for B's display (7.5 s), the orientation guard (1.5 s), the commit's and
    // the reposition's display waits (2.4 s each).
    ASSERT_TRUE(clock.RunUntil(14500));
    // The waits add up to 7.5 + 1.5 + 2.4 + 2.4 = 13.8 s, inside the 14.5 s run.
    EXPECT_TRUE(log.Contains("[mode] quillspring display not found (monitor attached?)"));
    EXPECT_TRUE(desktop.Changes().empty()) << "slot 1's display was changed for slot 2";

    // Once B's own display is back, its next request lands there.
    desktop.Add(Virtual(kSecond, 2, At(1920, 1080, 3840, 0)));
    g.RequestClientMode({2560, 1440, 60});
    ASSERT_TRUE(clock.RunUntil(20000));
    EXPECT_EQ(desktop.Changes(),
              std::vector<std::string>{"full \\\\.\\DISPLAY3 2560x1440@60 orient=0 -> 0"});
}

TEST_F(ModeGuardTest, TrayRefreshRequestTakesTheRefreshOnlyPath) {
    ModeGuard& g = StartGuard();
    // Zero width and height ask for the rate only; with no DisplayId the guard falls back to the
    // first display.
    g.RequestClientMode({0, 0, 120});
    ASSERT_TRUE(clock.RunUntil(5000));
    EXPECT_EQ(desktop.Changes(), std::vector<std::string>{"refresh \\\\.\\DISPLAY2 120 -> 0"});
}

TEST_F(ModeGuardTest, StopDuringADisplayWaitEndsTheWorkerPromptly) {
    ModeGuard& g = StartGuard();
    g.SetSessionDisplayId(slot2);
    ScopedLogCapture log;
    g.RequestClientMode({2560, 1440, 60});
    // Past the extend (7.5 s) and the orientation guard (1.5 s), inside the display wait.
    ASSERT_TRUE(clock.RunUntil(9400));
    EXPECT_TRUE(log.Contains("waiting (300/2400 ms) [targeted]"));
    // This is measured in real time, not virtual time: Stop must return within 2 s because the
    // worker gives up at its next wait.
    const auto start = std::chrono::steady_clock::now();
    g.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(
        log.Contains("[mode] guard stopping; abandoning the 2560x1440@60 request in progress"));
    // The display wait never ran out, so its not-found line never came.
    EXPECT_FALSE(log.Contains("not found (monitor attached?)"));
    // A second Stop returns at once.
    g.Stop();
    EXPECT_TRUE(desktop.Changes().empty());
}

TEST_F(ModeGuardTest, IdleTicksKeepAMirroredGroupAtThePanelsNativeMode) {
    // The panel now runs 1280x720 with 1920x1080 preferred and shares its source with the screen,
    // making the two a mirrored group.
    FakeDisplay panel;
    desktop.Remove(kPanel);
    panel.name = kPanel;
    panel.adapter_string = "Contoso Graphics";
    panel.modes = {At(1920, 1080, 0, 0), At(1280, 720, 0, 0)};
    panel.current = At(1280, 720, 0, 0);
    panel.preferred = TargetPreferredMode{1920, 1080, 60, 1};
    desktop.Add(panel);
    desktop.SetCurrent(kScreen, At(1280, 720, 0, 0));
    desktop.ShareSource(kPanel, kScreen);
    ModeGuard& g = StartGuard();
    g.SetSessionDisplayId(slot1);
    ASSERT_TRUE(clock.RunUntil(4500));
    // The idle tick restores the panel to its preferred 1920x1080@60; the screen itself is not
    // changed.
    EXPECT_EQ(desktop.Changes(),
              std::vector<std::string>{"full \\\\.\\DISPLAY1 1920x1080@60 orient=0 -> 0"});
}

} // namespace
} // namespace quillspring
