/*
 * Runs the display topology functions against a fake desktop that starts with the panel at (0,0)
 * and the slot 1 virtual screen extended to its right at (1920,0). Each test rearranges the fake
 * into a mirrored, clone-group or broken layout and then checks the detection results, the
 * captured log and the fake's change and journal lists. The fixture's context draws its time and
 * its waits from a stepped virtual clock. That lets the panel rule's 5 s spacing and the extend's
 * waits pass without sleeping. Refusals and status lines are checked to appear exactly once by
 * searching again past the first match.
 */
#include "host/display/display_topology.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/display/display_lookup.h"
#include "host/display/testing/fake_desktop.h"
#include "host/display/testing/virtual_clock.h"

namespace quillspring {
namespace {

using testing::FakeDesktop;
using testing::FakeDisplay;
using testing::SteppedTime;
using testing::VirtualDisplayModes;

// Device names shared by the fixture and the expected log lines; kOther is only added by the
// clone-group test, so it is absent, and not live, everywhere else.
const std::string kPanel = "\\\\.\\DISPLAY1";
const std::string kScreen = "\\\\.\\DISPLAY2";
const std::string kOther = "\\\\.\\DISPLAY3";

// Builds a 32-bit mode placed at desktop position (x, y). The field between refresh and position
// is left 0, and refresh defaults to 60 Hz.
DisplayMode At(uint32_t w, uint32_t h, int32_t x, int32_t y, uint32_t hz = 60) {
    return {w, h, 32, hz, 0, x, y};
}

class DisplayTopologyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // All three names are removed first because tests call SetUp again to rebuild the starting
        // layout, and a leftover display from the previous case would change detection.
        for (const std::string& name : {kPanel, kScreen, kOther}) desktop.Remove(name);
        FakeDisplay panel;
        panel.name = kPanel;
        panel.adapter_string = "Contoso Graphics";
        panel.modes = {At(1920, 1080, 0, 0, 60), At(1920, 1080, 0, 0, 144), At(1280, 720, 0, 0)};
        panel.current = At(1920, 1080, 0, 0, 60);
        // The panel's preferred refresh is 143980/1000 Hz; the clone-guard test expects the panel
        // rule to commit the listed 1920x1080@144 mode from it.
        panel.preferred = TargetPreferredMode{1920, 1080, 143980, 1000};
        desktop.Add(panel);
        FakeDisplay screen;
        screen.name = kScreen;
        screen.adapter_string = "QuillSpring Screen";
        // Slot 1 ties the screen to the fixture's slot1 container id, so every lookup by slot1
        // resolves to DISPLAY2.
        screen.slot = 1;
        screen.modes = VirtualDisplayModes();
        screen.current = At(1920, 1080, 1920, 0);
        desktop.Add(screen);
        // The cases below rearrange the desktop after this point and still query through system,
        // so it reads the fake's live state rather than a copy of it.
        system = desktop.System();
    }

    // Waits go through the stepped clock, so they advance time.now and fire any events scheduled
    // in time.events instead of blocking.
    DisplayContext Context() {
        return {system, state, switches, [this] { return time.now; },
                [this](uint32_t ms) { return time.Wait(ms); }};
    }

    // The panel and the virtual display show one picture.
    void Mirror() {
        // Moving the screen onto the panel's origin as well as sharing the source makes the mirror
        // visible to both the shared-source and the equal-rectangle checks.
        desktop.SetCurrent(kScreen, At(1920, 1080, 0, 0));
        desktop.ShareSource(kPanel, kScreen);
    }

    FakeDesktop desktop;
    DisplaySystem system;
    DisplayTopologyState state;
    DisplaySwitches switches;
    SteppedTime time;
    const Guid slot1 = VirtualContainerIdFamily::Member(1);
};

// The plain query sees a shared source even while the screen stays at (1920,0), and equal source
// rectangles alone count as a mirror for it. Every duplicated case has exactly one other mirroring
// path, so count is 1.
TEST_F(DisplayTopologyTest, RecognisesEachKindOfMirror) {
    struct Case {
        const char* name;
        std::function<void(FakeDesktop&)> arrange;
        bool aware;
        bool duplicated;
        std::string reason;
    };
    const Case cases[] = {
        {"extended", [](FakeDesktop&) {}, true, false, ""},
        {"extended, plain query", [](FakeDesktop&) {}, false, false, ""},
        {"shared source",
         [](FakeDesktop& d) {
             d.SetCurrent(kScreen, At(1920, 1080, 0, 0));
             d.ShareSource(kPanel, kScreen);
         },
         true, true, "shared-source"},
        {"shared source, plain query", [](FakeDesktop& d) { d.ShareSource(kPanel, kScreen); },
         false, true, "shared-source"},
        {"equal source rectangles",
         [](FakeDesktop& d) { d.SetCurrent(kScreen, At(1920, 1080, 0, 0)); }, false, true,
         "same-source-rect"},
    };
    for (const Case& c : cases) {
        // Rebuilt per case so that each arrangement starts from the extended layout rather than
        // from the previous case's mirror.
        SetUp();
        c.arrange(desktop);
        const std::optional<DuplicateTopology> topology =
            DetectDuplicateTopology(system, slot1, c.aware);
        ASSERT_TRUE(topology) << c.name;
        EXPECT_EQ(topology->duplicated, c.duplicated) << c.name;
        EXPECT_EQ(topology->count, c.duplicated ? 1 : 0) << c.name;
        EXPECT_EQ(std::string(topology->reason), c.reason) << c.name;
    }
}

// The two displays share clone group 7 but neither a source nor a rectangle, so only the aware
// query reports clone-group. Its rectangle is still the session display's own, at x = 1920.
TEST_F(DisplayTopologyTest, CloneGroupCountsOnlyWithTheVirtualModeAwareQuery) {
    FakeDisplay other;
    other.name = kOther;
    other.adapter_string = "Contoso Graphics";
    other.modes = {At(1280, 1024, 0, 0)};
    other.current = At(1280, 1024, -1280, 0);
    other.clone_group = 7;
    desktop.Add(other);
    FakeDisplay screen;
    // The screen is replaced by one that carries clone group 7; the rest of its setup repeats
    // SetUp's.
    desktop.Remove(kScreen);
    screen.name = kScreen;
    screen.adapter_string = "QuillSpring Screen";
    screen.slot = 1;
    screen.modes = VirtualDisplayModes();
    screen.current = At(1920, 1080, 1920, 0);
    screen.clone_group = 7;
    desktop.Add(screen);

    const std::optional<DuplicateTopology> aware = DetectDuplicateTopology(system, slot1, true);
    ASSERT_TRUE(aware);
    EXPECT_TRUE(aware->duplicated);
    EXPECT_STREQ(aware->reason, "clone-group");
    EXPECT_EQ(aware->x, 1920);
    const std::optional<DuplicateTopology> plain = DetectDuplicateTopology(system, slot1, false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->duplicated);
}

TEST_F(DisplayTopologyTest, RefusedAwareQueryFallsBackAndBadIndexesGiveNoRectangle) {
    // With the aware query refused, QuerySharedSourceRect must reach the plain query to see the
    // mirror and read its 1920 width.
    desktop.SetVirtualModeAware(false);
    Mirror();
    const std::optional<DuplicateTopology> topology = QuerySharedSourceRect(system, slot1);
    ASSERT_TRUE(topology);
    EXPECT_TRUE(topology->duplicated);
    EXPECT_EQ(topology->w, 1920);

    // Indexes past the returned modes (or of the wrong kind) are never read.
    DisplaySystem broken = system;
    // Every path's source mode index is overwritten with one that is out of range for that query.
    // Detection must still name the shared source but leave the rectangle zero, and
    // GetDuplicateSourceRect must give nothing.
    broken.query_config = [this](bool aware) {
        DisplayConfig config = system.query_config(aware);
        for (DisplayConfigPath& path : config.paths)
            path.source_mode_index = aware ? 0xFFFE0000 : 99;
        return config;
    };
    // Turned back on so the loop also exercises the broken aware branch.
    desktop.SetVirtualModeAware(true);
    for (const bool aware : {true, false}) {
        const std::optional<DuplicateTopology> t = DetectDuplicateTopology(broken, slot1, aware);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->w, 0);
        EXPECT_STREQ(t->reason, "shared-source") << "the shared source is still seen";
    }
    EXPECT_FALSE(GetDuplicateSourceRect(broken, slot1));
    // Slot 5 has no display and so no path of its own; detection then gives no result at all, not
    // a non-duplicated one.
    EXPECT_FALSE(DetectDuplicateTopology(system, VirtualContainerIdFamily::Member(5), true))
        << "no path of a slot that is not plugged in";
}

TEST_F(DisplayTopologyTest, CloneGuardRefusesOnceLoggedAndReenablesAfterExtend) {
    // Both displays are mirrored at 1280x720, below the panel's native 1920x1080, so the guard
    // refuses and the panel rule has a mode to restore.
    Mirror();
    desktop.SetCurrent(kPanel, At(1280, 720, 0, 0));
    desktop.SetCurrent(kScreen, At(1280, 720, 0, 0));
    const DisplayContext context = Context();
    ScopedLogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(CloneGuard(context, slot1, "refresh commit"));
    const std::string text = log.Text();
    const std::string refusal = "[mode][clone] DUPLICATE topology (shared-source): this display's "
                                "source also drives 1 other target(s), shared source (0,0) "
                                "1280x720. Refusing refresh commit";
    ASSERT_NE(text.find(refusal), std::string::npos) << text;
    // A second search from just past the first match proves the refusal is not logged again on the
    // second and third calls.
    EXPECT_EQ(text.find(refusal, text.find(refusal) + 1), std::string::npos) << "logged once";
    // The panel rule put the panel back at its native 1920x1080, at the preferred 144 Hz.
    EXPECT_EQ(desktop.Changes().front(), "full " + kPanel + " 1920x1080@144 orient=0 -> 0");
    EXPECT_TRUE(
        log.Contains("[mode][clone] ratio rule: group restored to panel-native 1920x1080@144"));

    // Replacing the screen with an unshared one back at (1920,0) ends the mirror. Two guard calls
    // then both allow the change, and the re-enable line appears once.
    desktop.Remove(kScreen);
    FakeDisplay screen;
    screen.name = kScreen;
    screen.adapter_string = "QuillSpring Screen";
    screen.slot = 1;
    screen.modes = VirtualDisplayModes();
    screen.current = At(1920, 1080, 1920, 0);
    desktop.Add(screen);
    EXPECT_FALSE(CloneGuard(context, slot1, "refresh commit"));
    EXPECT_FALSE(CloneGuard(context, slot1, "refresh commit"));
    const std::string after = log.Text();
    const std::string gone =
        "[mode][clone] topology no longer duplicated; client-driven commits re-enabled";
    ASSERT_NE(after.find(gone), std::string::npos);
    EXPECT_EQ(after.find(gone, after.find(gone) + 1), std::string::npos);
}

TEST_F(DisplayTopologyTest, AllowSwitchProceedsAndSaysSoOnce) {
    Mirror();
    // The allow switch makes the guard return false despite the mirror. It logs the override once,
    // and the panel rule makes no change at all.
    switches.allow_clone_modeset = true;
    const DisplayContext context = Context();
    ScopedLogCapture log;
    EXPECT_FALSE(CloneGuard(context, slot1, "reposition"));
    EXPECT_FALSE(CloneGuard(context, slot1, "reposition"));
    const std::string text = log.Text();
    const std::string line = "[mode][clone] DUPLICATE topology detected, but "
                             "QUILLSPRING_ALLOW_CLONE_MODESET=1 — proceeding anyway";
    ASSERT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos);
    EXPECT_TRUE(desktop.Changes().empty());
}

TEST_F(DisplayTopologyTest, PanelRuleTriesThreeTimesFiveSecondsApartUntilReset) {
    Mirror();
    desktop.SetCurrent(kPanel, At(1280, 720, 0, 0));
    desktop.SetCurrent(kScreen, At(1280, 720, 0, 0));
    // Commits on the panel fail with -2, so the rule keeps retrying until it reaches its attempt
    // limit.
    desktop.FailChanges(kPanel, -2, 10);
    const DisplayContext context = Context();
    const DuplicateTopology topology = *QuerySharedSourceRect(system, slot1);
    ScopedLogCapture log;
    // Thirty calls one second apart yield only three commits: attempts are at least 5 s apart, and
    // after the third failure the rule stops trying.
    for (uint64_t t = 1000; t <= 30000; t += 1000) {
        time.now = t;
        ApplyPanelNativeRule(context, topology);
    }
    EXPECT_EQ(desktop.Changes().size(), 3u);
    EXPECT_TRUE(
        log.Contains("[mode][clone] ratio rule: panel-native commit failed (-2), attempt 3/3"));
    EXPECT_EQ(state.panel.failures, 3u);

    // Nothing more until the group stops being duplicated for 5 s.
    time.now = 36000;
    ResetPanelRuleWhenStale(context);
    EXPECT_EQ(state.panel.failures, 0u);
    ApplyPanelNativeRule(context, topology);
    EXPECT_EQ(desktop.Changes().size(), 4u);
}

// Three phases: a live display skips the extend entirely. A dead one that comes back after a
// successful extend returns true. A dead one whose extend fails with 31 is seeded by spawning the
// switcher, which fails with 2, and the call returns false.
TEST_F(DisplayTopologyTest, ExtendSkipsLiveDisplaysAndSeedsOnlyWhenSetDisplayConfigFails) {
    {
        ScopedLogCapture log;
        EXPECT_TRUE(ExtendTopology(Context(), slot1));
        EXPECT_TRUE(desktop.Journal().empty()) << "a live display needs no extend";
        EXPECT_TRUE(log.Contains("[extend] quillspring display already active with a real mode "
                                 "(\\\\.\\DISPLAY2); skipping topology-extend"));
    }
    desktop.SetLive(kScreen, false);
    desktop.SetExtendResult(0);
    // The screen comes back 4400 ms after now, which falls within the waits ExtendTopology
    // performs after an extend that returns 0.
    time.events.emplace(time.now + 900 + 3500, [this] { desktop.SetLive(kScreen, true); });
    EXPECT_TRUE(ExtendTopology(Context(), slot1));
    EXPECT_EQ(desktop.Journal(), (std::vector<std::string>{"extend -> 0"}));

    desktop.SetLive(kScreen, false);
    desktop.SetExtendResult(31);
    desktop.SetSpawnResult(2);
    ScopedLogCapture log;
    const uint64_t start = time.now;
    EXPECT_FALSE(ExtendTopology(Context(), slot1));
    EXPECT_EQ(desktop.Journal(),
              (std::vector<std::string>{"extend -> 0", "extend -> 31", "spawn -> 2"}));
    EXPECT_TRUE(log.Contains("[extend] DisplaySwitch /extend spawn failed (2)"));
    EXPECT_TRUE(log.Contains(
        "[extend] quillspring display still 0x0 (no real mode) after topology-extend + seed"));
    // The failing path spends at least 6000 ms of virtual time in waits before it gives up.
    EXPECT_GE(time.now - start, 1000u + 5000u);
}

TEST_F(DisplayTopologyTest, RepositionMovesOnlyNegativePositions) {
    // Only a negative position is moved. (-1920,0) becomes (0,0) through a single position change,
    // while (1920,0) returns false and adds no change.
    desktop.SetCurrent(kScreen, At(1920, 1080, -1920, 0));
    ScopedLogCapture log;
    EXPECT_TRUE(RepositionDisplay(Context(), slot1));
    EXPECT_EQ(desktop.Changes(), (std::vector<std::string>{"position " + kScreen + " (0,0) -> 0"}));
    EXPECT_TRUE(log.Contains("[mode] reposition quillspring \\\\.\\DISPLAY2 (-1920,0) -> (0,0) for "
                             "non-negative injection; result=0"));
    desktop.SetCurrent(kScreen, At(1920, 1080, 1920, 0));
    EXPECT_FALSE(RepositionDisplay(Context(), slot1));
    EXPECT_EQ(desktop.Changes().size(), 1u);
}

TEST_F(DisplayTopologyTest, LookupsFindTheRightDisplay) {
    EXPECT_EQ(FindFirstVirtualDisplay(system), kScreen);
    EXPECT_EQ(FindDisplayByContainerId(system, slot1), kScreen);
    EXPECT_FALSE(FindDisplayByContainerId(system, VirtualContainerIdFamily::Member(2)));
    const std::optional<DesktopRect> rect = GetOwnDisplayRect(system, slot1);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->x, 1920);
    EXPECT_EQ(rect->width, 1920);
    EXPECT_TRUE(IsDisplayLive(system, kScreen));
    EXPECT_FALSE(IsDisplayLive(system, kOther));
    // Adapters come in the order the fake added them: the panel first, which counts as physical,
    // then the virtual screen, which does not.
    EXPECT_TRUE(HasPhysicalMonitor(system, system.adapters()[0]));
    EXPECT_FALSE(HasPhysicalMonitor(system, system.adapters()[1]));
    EXPECT_EQ(CloneSlotOf(slot1), 1u);
    EXPECT_EQ(CloneSlotOf(std::nullopt), 8u);
    // The newline and the control byte each become a space, hence the two spaces.
    EXPECT_EQ(LogText("dev\n\x01name"), "dev  name");
    // 126 bytes followed by a two-byte character exceed the limit, and both of the character's
    // bytes are dropped rather than just its second byte.
    EXPECT_EQ(LogText(std::string(126, 'a') + "\xC3\xA9"), std::string(126, 'a'))
        << "never cut inside a character";
    EXPECT_EQ(DisplaySwitchCommandLine("C:\\windows\\system32"),
              "\"C:\\windows\\system32\\DisplaySwitch.exe\" /extend");
    EXPECT_FALSE(DisplaySwitchCommandLine(""));
}

TEST_F(DisplayTopologyTest, DumpsNameTheDisplayItsModesAndTheLiveness) {
    desktop.Remove(kScreen);
    FakeDisplay screen;
    screen.name = kScreen;
    // A tab in the adapter string is logged as a space. The zero-sized mode at index 1 is skipped,
    // while the other modes keep their enumeration indexes (0 and 2) and the count says 2.
    screen.adapter_string = "QuillSpring\tScreen";
    screen.slot = 1;
    screen.modes = {At(1920, 1080, 0, 0), At(0, 0, 0, 0), At(1080, 1920, 0, 0, 120)};
    screen.current = At(1920, 1080, 1920, 0);
    desktop.Add(screen);
    ScopedLogCapture log;
    DumpDisplayModes(system, kScreen, "entry");
    DumpAttachedDisplays(system, "scan");
    LogDisplayLiveness(system, slot1, "probe");
    // Slot 4 has no display, so its liveness probe logs the NOT attached line instead of a device.
    LogDisplayLiveness(system, VirtualContainerIdFamily::Member(4), "probe");
    const std::string text = log.Text();
    for (const char* line : {
             "[mode][diag] entry dev='\\\\.\\DISPLAY2' adapter='QuillSpring Screen' attached=1 "
             "monId='MONITOR\\VQK0001\\{4d36e96e-e325-11ce-bfc1}\\0001'\n",
             "[mode][diag] entry current=1920x1080 @60Hz orient=0\n",
             "[mode][diag] entry   enum[0] 1920x1080 @60Hz orient=0 bpp=32\n",
             "[mode][diag] entry   enum[2] 1080x1920 @120Hz orient=0 bpp=32\n",
             "[mode][diag] entry enumerated 2 modes on '\\\\.\\DISPLAY2'\n",
             "[mode][diag] scan attached dev='\\\\.\\DISPLAY1' adapter='Contoso Graphics' "
             "cur=1920x1080 modes=3\n",
             "[diag:probe] device=\\\\.\\DISPLAY2 liveMonitor=yes rcMonitor(l=1920 t=0 r=3840 "
             "b=1080 found=yes) EnumDisplaySettings(ok=y)=1920x1080\n",
             "[diag:probe] quillspring display NOT attached (no \\\\.\\DISPLAYx resolved)\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    EXPECT_EQ(text.find("enum[1]"), std::string::npos) << "a zero-sized mode is not listed";
}

TEST_F(DisplayTopologyTest, AMissingOwnDisplayIsNeverReplacedByAnotherSessions) {
    // Slot 2's session waits for its display; slot 1's is attached.
    const Guid slot2 = VirtualContainerIdFamily::Member(2);
    {
        ScopedLogCapture log;
        EXPECT_FALSE(WaitForVirtualDisplay(Context(), slot2, 2400));
        EXPECT_TRUE(log.Contains("[mode] quillspring display not attached yet; waiting "
                                 "(2400/2400 ms) [targeted]"));
        EXPECT_FALSE(log.Contains("(2700/2400 ms)"));
    }
    // Where no container id can be read at all, the first display is the only way to act.
    desktop.SetContainerIdsReadable(false);
    ScopedLogCapture log;
    // Both calls fall back to the first virtual display, yet the unreadable-ids line is logged
    // only on the first, and the size lookup still refuses the fallback.
    EXPECT_EQ(WaitForVirtualDisplay(Context(), slot2, 600), kScreen);
    EXPECT_EQ(WaitForVirtualDisplay(Context(), slot2, 600), kScreen);
    const std::string text = log.Text();
    const std::string once = "[mode] monitor container ids cannot be read on this system";
    ASSERT_NE(text.find(once), std::string::npos);
    EXPECT_EQ(text.find(once, text.find(once) + 1), std::string::npos);
    EXPECT_FALSE(GetCurrentDisplaySize(system, slot2)) << "the orientation guard never falls back";
}

} // namespace
} // namespace quillspring
