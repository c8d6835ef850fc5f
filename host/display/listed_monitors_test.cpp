/*
 * Checks the listed-monitors display system against a fake runner, and checks the text of the
 * control lines. Runner hands out its list by copy and records each apply. It also moves the
 * matching monitor's current mode, so later queries in the same test see the change. The tests
 * read the adapter view, drive change_mode through accepted and refused cases, and round-trip both
 * kinds of line while feeding the parsers malformed text.
 */
#include "host/display/listed_monitors.h"

#include <gtest/gtest.h>

#include "common/container_id_family.h"

namespace quillspring {
namespace {

// Every connector gets the same four modes, one of them portrait, and the family member for its
// connector as its container id.
ListedMonitor Monitor(uint32_t connector, ListedMode current) {
    ListedMonitor monitor;
    monitor.connector = connector;
    monitor.container_id = VirtualContainerIdFamily::Member(connector);
    monitor.current = current;
    monitor.modes = {{1920, 1080, 60}, {2560, 1440, 60}, {1920, 1080, 120}, {886, 1920, 60}};
    return monitor;
}

// Two monitors listed out of order; applying a mode changes the list as the runner would.
struct Runner {
    // Connector 1 is listed first, so expecting DISPLAY2 at index 0 shows the system sorts by
    // connector rather than keeping list order.
    std::vector<ListedMonitor> monitors = {Monitor(1, {1920, 1080, 60}),
                                           Monitor(0, {2560, 1440, 60})};
    std::vector<ApplyRequest> applied;

    DisplaySystem System() {
        return ListedMonitorsDisplaySystem([this] { return monitors; },
                                           [this](uint32_t connector, const ListedMode& mode) {
                                               applied.push_back({connector, mode});
                                               for (ListedMonitor& m : monitors) {
                                                   if (m.connector == connector) m.current = mode;
                                               }
                                               return true;
                                           });
    }
};

TEST(ListedMonitors, PresentsEachMonitorAsAnAttachedDisplayInConnectorOrder) {
    Runner runner;
    const DisplaySystem system = runner.System();
    const std::vector<DisplayAdapter> adapters = system.adapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].device_name, "\\\\.\\DISPLAY2");
    EXPECT_EQ(adapters[1].device_name, "\\\\.\\DISPLAY3");
    EXPECT_NE(adapters[0].device_string.find("QuillSpring"), std::string::npos);
    ASSERT_EQ(adapters[1].monitors.size(), 1u);
    const auto id = system.container_id(adapters[1].monitors[0].interface_path);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->id, VirtualContainerIdFamily::Member(1));
    // Side by side: the second starts where the first (2560 wide) ends.
    EXPECT_EQ(system.current_mode("\\\\.\\DISPLAY3"),
              (DisplayMode{1920, 1080, 32, 60, 0, 2560, 0}));
    EXPECT_EQ(system.modes("\\\\.\\DISPLAY2").size(), 4u);
    EXPECT_EQ(system.query_config(true).paths.size(), 2u);
    // The second rectangle ends at 4480: it starts at 2560, where connector 0 ends, and is 1920
    // wide.
    EXPECT_EQ(system.monitor_rects()[1].right, 2560 + 1920);
}

TEST(ListedMonitors, AppliesListedModesAndRefusesTheRest) {
    Runner runner;
    const DisplaySystem system = runner.System();
    const std::string second = "\\\\.\\DISPLAY3";
    struct Case {
        const char* what;
        ModeChangeKind kind;
        DisplayMode mode;
        long result;
    };
    // The cases run in order on connector 1, which starts at 1920x1080@60. The full change moves
    // it to 2560x1440, so the refresh-only case at 60 Hz is judged against that size and is
    // applied again. 1280x720 and 144 Hz are not listed and get -2. The position-only case
    // succeeds without reaching the apply callback.
    const Case cases[] = {
        {"a listed size", ModeChangeKind::Full, {2560, 1440, 32, 60}, 0},
        {"refresh only, listed at the current size",
         ModeChangeKind::RefreshOnly,
         {0, 0, 32, 60},
         0},
        {"an unlisted size", ModeChangeKind::Full, {1280, 720, 32, 60}, -2},
        {"an unlisted rate", ModeChangeKind::RefreshOnly, {0, 0, 32, 144}, -2},
        {"a position only", ModeChangeKind::Position, {0, 0, 0, 0, 0, 100, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(system.change_mode(second, c.kind, c.mode), c.result);
    }
    EXPECT_EQ(system.change_mode("\\\\.\\DISPLAY9", ModeChangeKind::Full, {1920, 1080, 32, 60}),
              -5);
    // Two applies, both on connector 1: the full change, then the refresh-only change at the new
    // current size. The refused calls, the position-only call and the unknown display add none.
    const std::vector<ApplyRequest> expected = {{1, {2560, 1440, 60}}, {1, {2560, 1440, 60}}};
    EXPECT_EQ(runner.applied, expected);
}

TEST(ListedMonitors, ControlLinesRoundTripAndRefuseWhatIsMalformed) {
    const ListedMonitor monitor = Monitor(3, {1080, 2400, 120});
    const std::string line = MonitorLine(monitor);
    EXPECT_EQ(line.rfind("monitor 3 ", 0), 0u);
    EXPECT_EQ(ParseMonitorLine(line), monitor);
    ListedMonitor bare = monitor;
    bare.modes.clear();
    EXPECT_EQ(ParseMonitorLine(MonitorLine(bare)), bare);

    const ApplyRequest request{2, {2560, 1440, 60}};
    EXPECT_EQ(ApplyLine(request), "apply 2 2560x1440@60");
    EXPECT_EQ(ParseApplyLine(ApplyLine(request)), request);

    const std::string id(32, 'a');
    // Refused monitor lines: a non-numeric connector, a 31-digit container id, a current mode
    // without a rate, a mode with a zero side, a trailing field, a 99999-wide mode followed by an
    // empty list, the bare request word, and an empty line.
    for (const std::string& bad : {
             std::string("monitor x " + id + " 1920x1080@60 1920x1080@60"),
             "monitor 0 " + id.substr(1) + " 1920x1080@60 1920x1080@60",
             "monitor 0 " + id + " 1920x1080 1920x1080@60",
             "monitor 0 " + id + " 1920x1080@60 1920x1080@60,0x5@60",
             "monitor 0 " + id + " 1920x1080@60 1920x1080@60 extra",
             "monitor 0 " + id + " 99999x1080@60 ",
             std::string("monitors"),
             std::string(""),
         }) {
        EXPECT_FALSE(ParseMonitorLine(bad)) << bad;
    }
    // Apply lines are refused for missing fields, a missing rate, a negative connector, a trailing
    // word, or a verb other than apply.
    for (const char* bad : {"apply", "apply 1", "apply 1 2560x1440", "apply -1 2560x1440@60",
                            "apply 1 2560x1440@60 more", "reply 1 2560x1440@60"}) {
        EXPECT_FALSE(ParseApplyLine(bad)) << bad;
    }
}

} // namespace
} // namespace quillspring
