/*
 * Implements the DisplaySystem function table against the Windows display APIs. It turns
 * DISPLAY_DEVICEW, DEVMODEW, display-configuration records and monitor info into the plain
 * adapter, mode, path and rectangle records the host uses, converting UTF-16 text and LUIDs on the
 * way. Each helper in the anonymous namespace wraps one query or change, and WindowsDisplaySystem
 * binds them into the table. No state is kept between calls, so each call reads the system afresh
 * and two calls can disagree if the topology changes in between.
 */
#include "host/display/display_system_win.h"

#include <string>
#include <vector>

#include "host/base/log.h"
#include "host/display/display_lookup.h"
#include "host/display/display_topology.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

// The fields a full change asks the driver to apply; fields copied from the current mode but
// outside this mask are ignored.
constexpr DWORD kFullModeFields =
    DM_DISPLAYORIENTATION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
// A topology change between the size query and the query itself: ask again a few times.
constexpr int kQueryAttempts = 3;

// Stops at the first null, or after all N characters when the field has none, so an unterminated
// field is never read past its end.
template <size_t N> std::string Text(const WCHAR (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != 0) ++length;
    return Utf16ToUtf8(std::wstring_view(field, length));
}

// Copies every field without looking at dmFields; ReadMode zeroes the record first, so a field the
// driver left unset comes through as 0.
DisplayMode ModeOf(const DEVMODEW& dm) {
    DisplayMode mode;
    mode.width = dm.dmPelsWidth;
    mode.height = dm.dmPelsHeight;
    mode.bitsPerPixel = dm.dmBitsPerPel;
    mode.refreshHz = dm.dmDisplayFrequency;
    mode.orientation = dm.dmDisplayOrientation;
    mode.x = dm.dmPosition.x;
    mode.y = dm.dmPosition.y;
    return mode;
}

// Inverse of FromLuid: the low 32 bits go to LowPart and the high 32 to HighPart, e.g.
// 0x0000000100000002 gives HighPart 1, LowPart 2.
LUID ToLuid(uint64_t value) {
    LUID luid;
    luid.LowPart = static_cast<DWORD>(value & 0xFFFFFFFFu);
    luid.HighPart = static_cast<LONG>(value >> 32);
    return luid;
}

// HighPart goes through uint32_t before widening, so a negative value keeps only its 32 bits
// instead of sign-extending over the high half.
uint64_t FromLuid(const LUID& luid) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
}

// Walks monitor indices until the call fails, asking twice per index. The plain call fills id,
// string and flags; the EDD_GET_DEVICE_INTERFACE_NAME call returns the interface path in DeviceID,
// which stays empty if that call fails.
std::vector<MonitorDevice> MonitorsOf(const WCHAR* adapter) {
    std::vector<MonitorDevice> monitors;
    for (DWORD i = 0;; ++i) {
        DISPLAY_DEVICEW plain{};
        plain.cb = sizeof plain;
        if (!EnumDisplayDevicesW(adapter, i, &plain, 0)) break;
        MonitorDevice monitor;
        monitor.device_id = Text(plain.DeviceID);
        monitor.device_string = Text(plain.DeviceString);
        monitor.state_flags = plain.StateFlags;
        DISPLAY_DEVICEW named{};
        named.cb = sizeof named;
        if (EnumDisplayDevicesW(adapter, i, &named, EDD_GET_DEVICE_INTERFACE_NAME)) {
            monitor.interface_path = Text(named.DeviceID);
        }
        monitors.push_back(std::move(monitor));
    }
    return monitors;
}

// A null device lists adapters; each adapter's DeviceName is then the device whose monitors
// MonitorsOf lists.
std::vector<DisplayAdapter> Adapters() {
    std::vector<DisplayAdapter> adapters;
    for (DWORD i = 0;; ++i) {
        DISPLAY_DEVICEW dd{};
        dd.cb = sizeof dd;
        if (!EnumDisplayDevicesW(nullptr, i, &dd, 0)) break;
        DisplayAdapter adapter;
        adapter.device_name = Text(dd.DeviceName);
        adapter.device_string = Text(dd.DeviceString);
        adapter.state_flags = dd.StateFlags;
        adapter.monitors = MonitorsOf(dd.DeviceName);
        adapters.push_back(std::move(adapter));
    }
    return adapters;
}

// The record is cleared and dmSize set before every query because the call reads dmSize; a name
// that converts to an empty string fails without calling the system.
bool ReadMode(const std::string& device, DWORD index, DEVMODEW& dm) {
    const std::wstring name = Utf8ToUtf16(device);
    if (name.empty()) return false;
    dm = DEVMODEW{};
    dm.dmSize = sizeof dm;
    return EnumDisplaySettingsW(name.c_str(), index, &dm) != FALSE;
}

std::optional<DisplayMode> CurrentMode(const std::string& device) {
    DEVMODEW dm;
    if (!ReadMode(device, ENUM_CURRENT_SETTINGS, dm)) return std::nullopt;
    return ModeOf(dm);
}

// Stops at the first index the driver rejects, so an unknown device gives an empty list.
std::vector<DisplayMode> Modes(const std::string& device) {
    std::vector<DisplayMode> modes;
    DEVMODEW dm;
    for (DWORD i = 0; ReadMode(device, i, dm); ++i) modes.push_back(ModeOf(dm));
    return modes;
}

// Reads the current mode first. RefreshOnly cannot be built without it and returns
// DISP_CHANGE_BADMODE; Full falls back to a zeroed record. CDS_UPDATEREGISTRY also stores the mode
// in the registry. The result is the DISP_CHANGE code, 0 on success.
long ChangeMode(const std::string& device, ModeChangeKind kind, const DisplayMode& mode) {
    const std::wstring name = Utf8ToUtf16(device);
    if (name.empty()) return DISP_CHANGE_BADPARAM;
    DEVMODEW current;
    const bool haveCurrent = ReadMode(device, ENUM_CURRENT_SETTINGS, current);
    if (kind == ModeChangeKind::RefreshOnly && !haveCurrent) return DISP_CHANGE_BADMODE;
    DEVMODEW dm = BuildModeChange(kind, mode, haveCurrent ? &current : nullptr);
    return ChangeDisplaySettingsExW(name.c_str(), &dm, nullptr, CDS_UPDATEREGISTRY, nullptr);
}

// Source modes carry a desktop position, target modes only the active signal size; any other type
// keeps just its id and adapter.
DisplayConfigMode ModeRecord(const DISPLAYCONFIG_MODE_INFO& info) {
    DisplayConfigMode mode;
    mode.id = info.id;
    mode.adapter = FromLuid(info.adapterId);
    switch (info.infoType) {
    case DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE:
        mode.kind = DisplayConfigModeKind::Source;
        mode.x = info.sourceMode.position.x;
        mode.y = info.sourceMode.position.y;
        mode.width = info.sourceMode.width;
        mode.height = info.sourceMode.height;
        break;
    case DISPLAYCONFIG_MODE_INFO_TYPE_TARGET:
        mode.kind = DisplayConfigModeKind::Target;
        mode.width = info.targetMode.targetVideoSignalInfo.activeSize.cx;
        mode.height = info.targetMode.targetVideoSignalInfo.activeSize.cy;
        break;
    default:
        mode.kind = DisplayConfigModeKind::DesktopImage;
        break;
    }
    return mode;
}

// Sizes the buffers, then queries. If the topology grew in between, the query returns
// ERROR_INSUFFICIENT_BUFFER and the pair is retried up to kQueryAttempts times, ending with that
// error and no paths. On success the vectors shrink to the returned counts.
DisplayConfig QueryConfig(bool virtualModeAware) {
    // The virtual-mode-aware flag changes how modeInfoIdx is packed, which display_topology
    // decodes.
    const UINT32 flags = QDC_ONLY_ACTIVE_PATHS | (virtualModeAware ? QDC_VIRTUAL_MODE_AWARE : 0);
    DisplayConfig config;
    for (int attempt = 0; attempt < kQueryAttempts; ++attempt) {
        UINT32 pathCount = 0;
        UINT32 modeCount = 0;
        LONG rc = GetDisplayConfigBufferSizes(flags, &pathCount, &modeCount);
        if (rc != ERROR_SUCCESS) {
            config.error = rc;
            return config;
        }
        std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
        std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
        rc = QueryDisplayConfig(flags, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
        config.error = rc;
        if (rc == ERROR_INSUFFICIENT_BUFFER) continue;
        if (rc != ERROR_SUCCESS) return config;
        paths.resize(pathCount);
        modes.resize(modeCount);
        for (const DISPLAYCONFIG_PATH_INFO& p : paths) {
            DisplayConfigPath path;
            path.source_adapter = FromLuid(p.sourceInfo.adapterId);
            path.source_id = p.sourceInfo.id;
            path.source_mode_index = p.sourceInfo.modeInfoIdx;
            path.target_adapter = FromLuid(p.targetInfo.adapterId);
            path.target_id = p.targetInfo.id;
            path.target_mode_index = p.targetInfo.modeInfoIdx;
            config.paths.push_back(path);
        }
        for (const DISPLAYCONFIG_MODE_INFO& m : modes) config.modes.push_back(ModeRecord(m));
        return config;
    }
    return config;
}

// Gives the source's GDI device name, which matches an adapter's device_name, so paths can be tied
// to adapters.
std::optional<std::string> SourceName(uint64_t adapter, uint32_t sourceId) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = ToLuid(adapter);
    name.header.id = sourceId;
    if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return std::nullopt;
    return Text(name.viewGdiDeviceName);
}

std::optional<std::string> TargetMonitorPath(uint64_t adapter, uint32_t targetId) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = ToLuid(adapter);
    name.header.id = targetId;
    if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return std::nullopt;
    return Text(name.monitorDevicePath);
}

// The vertical sync stays an unreduced numerator and denominator for the caller to turn into a
// rate.
std::optional<TargetPreferredMode> PreferredMode(uint64_t adapter, uint32_t targetId) {
    DISPLAYCONFIG_TARGET_PREFERRED_MODE mode{};
    mode.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE;
    mode.header.size = sizeof mode;
    mode.header.adapterId = ToLuid(adapter);
    mode.header.id = targetId;
    if (DisplayConfigGetDeviceInfo(&mode.header) != ERROR_SUCCESS) return std::nullopt;
    const DISPLAYCONFIG_RATIONAL& vsync = mode.targetMode.targetVideoSignalInfo.vSyncFreq;
    return TargetPreferredMode{mode.width, mode.height, vsync.Numerator, vsync.Denominator};
}

// Runs DisplaySwitch.exe by full path from the system folder rather than by bare name.
// GetSystemDirectoryW returns 0 on failure, or the size it needs when MAX_PATH is too short, so
// both count as failure. A zero last error becomes ERROR_PATH_NOT_FOUND so failure never reads as
// 0. The process is not waited for; 0 means only that it started.
unsigned long SpawnDisplaySwitchExtend() {
    WCHAR folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        const unsigned long err = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        HostLog("[extend] system folder unknown (err=%lu); DisplaySwitch is not started by its "
                "bare name\n",
                err);
        return err ? err : ERROR_PATH_NOT_FOUND;
    }
    const std::string folderText = Utf16ToUtf8(std::wstring_view(folder, length));
    const std::optional<std::string> line = DisplaySwitchCommandLine(folderText);
    if (!line) return ERROR_PATH_NOT_FOUND;
    std::wstring application(folder, length);
    // E.g. S:\sys becomes S:\sys\DisplaySwitch.exe.
    if (application.back() != L'\\') application += L'\\';
    application += L"DisplaySwitch.exe";
    // CreateProcessW may write into the command-line buffer, so it gets mutable data.
    std::wstring commandLine = Utf8ToUtf16(*line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return GetLastError();
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

// data is the vector MonitorRects passed in; a monitor whose info cannot be read is skipped, and
// TRUE keeps enumeration going.
BOOL CALLBACK CollectMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) {
        auto* rects = reinterpret_cast<std::vector<MonitorRect>*>(data);
        rects->push_back({Text(info.szDevice), info.rcMonitor.left, info.rcMonitor.top,
                          info.rcMonitor.right, info.rcMonitor.bottom});
    }
    return TRUE;
}

std::vector<MonitorRect> MonitorRects() {
    std::vector<MonitorRect> rects;
    EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&rects));
    return rects;
}

} // namespace

// Full and RefreshOnly start from the current mode when given, but dmFields names only what to
// apply; Full forces the default orientation whatever mode.orientation holds. Position ignores
// current and starts from zeros. dmSize is written last so copied and zeroed records both end with
// the right size.
DEVMODEW BuildModeChange(ModeChangeKind kind, const DisplayMode& mode, const DEVMODEW* current) {
    DEVMODEW dm{};
    switch (kind) {
    case ModeChangeKind::Full:
        if (current) dm = *current;
        dm.dmPelsWidth = mode.width;
        dm.dmPelsHeight = mode.height;
        dm.dmBitsPerPel = mode.bitsPerPixel;
        dm.dmDisplayFrequency = mode.refreshHz;
        dm.dmDisplayOrientation = DMDO_DEFAULT;
        dm.dmFields = kFullModeFields;
        break;
    case ModeChangeKind::RefreshOnly:
        if (current) dm = *current;
        dm.dmDisplayFrequency = mode.refreshHz;
        dm.dmFields = DM_DISPLAYFREQUENCY;
        break;
    case ModeChangeKind::Position:
        dm.dmPosition.x = mode.x;
        dm.dmPosition.y = mode.y;
        dm.dmFields = DM_POSITION;
        break;
    }
    dm.dmSize = sizeof dm;
    return dm;
}

DisplaySystem WindowsDisplaySystem() {
    DisplaySystem system;
    system.adapters = Adapters;
    system.container_ids_readable = InterfaceContainerIdsReadable;
    system.container_id = ReadInterfaceContainerId;
    system.current_mode = CurrentMode;
    system.modes = Modes;
    system.change_mode = ChangeMode;
    system.query_config = QueryConfig;
    system.source_name = SourceName;
    system.target_monitor_path = TargetMonitorPath;
    system.target_preferred_mode = PreferredMode;
    // With no paths or modes, SetDisplayConfig is left to choose the extend arrangement itself.
    system.set_topology_extend = [] {
        return static_cast<long>(
            SetDisplayConfig(0, nullptr, 0, nullptr, SDC_APPLY | SDC_TOPOLOGY_EXTEND));
    };
    system.spawn_display_switch_extend = SpawnDisplaySwitchExtend;
    system.monitor_rects = MonitorRects;
    return system;
}

} // namespace quillspring
