// The real display calls on this machine's one display (under Wine: \\.\DISPLAY1, its current
// mode only, no container ids, no virtual display). Nothing here changes a mode.
#include "host/display/display_system_win.h"

#include <algorithm>
#include <gtest/gtest.h>

#include "common/container_id_family.h"
#include "host/base/log.h"
#include "host/display/display_lookup.h"
#include "host/display/display_topology.h"
#include "host/display/mode_guard.h"
#include "host/display/testing/virtual_clock.h"

namespace quillspring {
namespace {

// The first adapter with the attached-to-desktop bit; the tests treat it as this machine's one
// display.
std::optional<DisplayAdapter> PrimaryAdapter(const DisplaySystem& system) {
    for (const DisplayAdapter& adapter : system.adapters()) {
        if (adapter.state_flags & kAdapterAttachedToDesktop) return adapter;
    }
    return std::nullopt;
}

// Checks that the queries agree: the current size appears in the mode list, and the first active
// path's source names the same device, with a source mode of the same size.
TEST(WindowsDisplaySystem, ReadsTheAttachedDisplayItsModesAndItsPath) {
    const DisplaySystem system = WindowsDisplaySystem();
    const std::optional<DisplayAdapter> adapter = PrimaryAdapter(system);
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(adapter->device_name.starts_with("\\\\.\\DISPLAY")) << adapter->device_name;
    const std::optional<DisplayMode> current = system.current_mode(adapter->device_name);
    ASSERT_TRUE(current);
    EXPECT_GT(current->width, 0u);
    EXPECT_GT(current->height, 0u);
    const std::vector<DisplayMode> modes = system.modes(adapter->device_name);
    ASSERT_FALSE(modes.empty());
    EXPECT_TRUE(std::any_of(modes.begin(), modes.end(), [&](const DisplayMode& m) {
        return m.width == current->width && m.height == current->height;
    }));
    // The device must also appear in the monitor list with a non-empty rectangle.
    EXPECT_TRUE(IsDisplayLive(system, adapter->device_name));

    const DisplayConfig config = system.query_config(false);
    ASSERT_EQ(config.error, 0);
    ASSERT_FALSE(config.paths.empty());
    const DisplayConfigPath& path = config.paths.front();
    EXPECT_EQ(system.source_name(path.source_adapter, path.source_id), adapter->device_name);
    // Checked before indexing because the index comes straight from the query.
    ASSERT_LT(path.source_mode_index, config.modes.size());
    const DisplayConfigMode& source = config.modes[path.source_mode_index];
    EXPECT_EQ(source.kind, DisplayConfigModeKind::Source);
    EXPECT_EQ(source.width, current->width);
    EXPECT_EQ(source.height, current->height);
    // Wine refuses the virtual-mode-aware query (87); Windows answers it.
    const DisplayConfig aware = system.query_config(true);
    EXPECT_TRUE(aware.error == 0 || aware.error == 87) << aware.error;
}

// Lookups for a device that does not exist must fail or come back empty; the change call's
// DISP_CHANGE code is checked as a literal.
TEST(WindowsDisplaySystem, UnknownDevicesAndMissingVirtualDisplaysFailCleanly) {
    const DisplaySystem system = WindowsDisplaySystem();
    EXPECT_FALSE(system.current_mode("\\\\.\\DISPLAY97"));
    EXPECT_TRUE(system.modes("\\\\.\\DISPLAY97").empty());
    EXPECT_EQ(system.change_mode("\\\\.\\DISPLAY97", ModeChangeKind::Position, DisplayMode{}), -5);
    EXPECT_FALSE(FindFirstVirtualDisplay(system));
    EXPECT_FALSE(GetOwnDisplayRect(system, VirtualContainerIdFamily::Member(0)));
    if (!InterfaceContainerIdsReadable()) {
        // Wine has no interface-property call: looked up at run time, it is simply absent.
        const std::optional<DisplayAdapter> adapter = PrimaryAdapter(system);
        ASSERT_TRUE(adapter);
        ASSERT_FALSE(adapter->monitors.empty());
        EXPECT_FALSE(ReadInterfaceContainerId(adapter->monitors.front().interface_path));
        EXPECT_FALSE(GetMonitorContainerId(system, *adapter));
    }

    // A commit for a session display that does not exist ends "not found", changing nothing.
    DisplayTopologyState state;
    testing::SteppedTime time;
    // Time and waits come from the test clock, not the real one.
    const DisplayContext context{system, state, DisplaySwitches{}, [&] { return time.now; },
                                 [&](uint32_t ms) { return time.Wait(ms); }};
    ScopedLogCapture log;
    EXPECT_FALSE(
        CommitClientResolution(context, 2560, 1440, 60, VirtualContainerIdFamily::Member(3)));
    EXPECT_TRUE(log.Contains("[mode] quillspring display not found (monitor attached?)"));
    EXPECT_FALSE(GetCurrentDisplaySize(system, VirtualContainerIdFamily::Member(3)));
}

// The current mode differs from the request in size, rate, orientation and position, so each kind
// shows which fields it takes.
TEST(WindowsDisplaySystem, BuildsEachKindOfModeChange) {
    DEVMODEW current{};
    current.dmSize = sizeof current;
    current.dmPelsWidth = 1280;
    current.dmPelsHeight = 1024;
    current.dmDisplayFrequency = 60;
    current.dmDisplayOrientation = DMDO_90;
    current.dmPosition.x = -1280;
    // The request's orientation of 3 must still come out as 0 for a full change.
    const DisplayMode mode{2560, 1440, 32, 120, 3, 7, 9};

    const DEVMODEW full = BuildModeChange(ModeChangeKind::Full, mode, &current);
    // Size and field mask are literal numbers, so a change to kFullModeFields or to the DEVMODEW
    // layout fails here.
    EXPECT_EQ(full.dmSize, 220u);
    EXPECT_EQ(full.dmFields, 0x5C0080u);
    EXPECT_EQ(full.dmPelsWidth, 2560u);
    EXPECT_EQ(full.dmPelsHeight, 1440u);
    EXPECT_EQ(full.dmBitsPerPel, 32u);
    EXPECT_EQ(full.dmDisplayFrequency, 120u);
    EXPECT_EQ(full.dmDisplayOrientation, 0u);

    // A refresh-only change keeps the current width and applies only the rate.
    const DEVMODEW refresh = BuildModeChange(ModeChangeKind::RefreshOnly, mode, &current);
    EXPECT_EQ(refresh.dmFields, 0x400000u);
    EXPECT_EQ(refresh.dmDisplayFrequency, 120u);
    EXPECT_EQ(refresh.dmPelsWidth, 1280u) << "on the current mode";

    // Position starts from zeros even though a current mode is passed.
    const DEVMODEW position = BuildModeChange(ModeChangeKind::Position, mode, &current);
    EXPECT_EQ(position.dmSize, 220u);
    EXPECT_EQ(position.dmFields, 0x20u);
    EXPECT_EQ(position.dmPosition.x, 7);
    EXPECT_EQ(position.dmPosition.y, 9);
    EXPECT_EQ(position.dmPelsWidth, 0u) << "on a zeroed record";
}

} // namespace
} // namespace quillspring
