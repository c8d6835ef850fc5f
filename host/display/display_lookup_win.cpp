// The display lookups on Windows: the monitor container-id reader over the configuration manager's
// interface-property call that is resolved at run time, displays by name, the virtual screen and
// the active display paths.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "host/display/display_lookup.h"
#include "host/i18n/locale.h"
#include "host/i18n/ui_strings.h"
#include "platform/runtime_api/cfgmgr_interface_property_win.h"

namespace quillspring {
namespace {

// DEVPKEY_Device_ContainerId
constexpr DEVPROPKEY kContainerIdKey{
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

} // namespace

// Readable means only that the interface-property call was resolved; a particular read can still
// fail.
bool InterfaceContainerIdsReadable() {
    return ResolvedCmGetDeviceInterfaceProperty() != nullptr;
}

std::optional<ContainerIdProperty> ReadInterfaceContainerId(const std::string& interfacePath) {
    const CmGetDeviceInterfacePropertyFn get = ResolvedCmGetDeviceInterfaceProperty();
    // No resolved call, an empty path, or a path that converts to an empty wide string gives
    // nothing.
    if (!get || interfacePath.empty()) return std::nullopt;
    const std::wstring path = Utf8ToUtf16(interfacePath);
    if (path.empty()) return std::nullopt;
    GUID value{};
    DEVPROPTYPE type = 0;
    ULONG size = sizeof value;
    // The buffer holds exactly one GUID. Any result other than CR_SUCCESS, or a returned size
    // other than a GUID's, gives nothing.
    if (get(path.c_str(), &kContainerIdKey, &type, reinterpret_cast<PBYTE>(&value), &size, 0) !=
            CR_SUCCESS ||
        size != sizeof value) {
        return std::nullopt;
    }
    // The GUID is copied field by field into the portable Guid. The property type is passed on
    // unchecked, for callers to compare with kPropertyTypeGuid.
    ContainerIdProperty property;
    property.id.data1 = value.Data1;
    property.id.data2 = value.Data2;
    property.id.data3 = value.Data3;
    std::copy(std::begin(value.Data4), std::end(value.Data4), property.id.data4.begin());
    property.property_type = type;
    return property;
}

namespace {

std::optional<DisplayRect> DisplayByName(std::string_view name) {
    const std::wstring wide = Utf8ToUtf16(name);
    DEVMODEW mode{};
    mode.dmSize = sizeof mode;
    DpiScope scope;
    // An unknown name fails with GetLastError left at 0 under Wine: there is no code to log.
    if (!EnumDisplaySettingsW(wide.c_str(), ENUM_CURRENT_SETTINGS, &mode)) return std::nullopt;
    // A reported width of zero counts as no display; otherwise position and size come from the
    // current settings.
    if (mode.dmPelsWidth == 0) return std::nullopt;
    return DisplayRect{mode.dmPosition.x, mode.dmPosition.y, static_cast<int32_t>(mode.dmPelsWidth),
                       static_cast<int32_t>(mode.dmPelsHeight)};
}

// The virtual screen's left, top, width and height, each read by its own GetSystemMetrics call
// while scope is alive.
DisplayRect VirtualScreenRect() {
    DpiScope scope;
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// Empty when the target-name query fails, which leaves the path's container id unset in
// PathRecord.
std::wstring MonitorInterfacePath(const DISPLAYCONFIG_PATH_INFO& path) {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = path.targetInfo.adapterId;
    name.header.id = path.targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return {};
    return name.monitorDevicePath;
}

// Empty on failure; RectOfPath then gives nothing for this path.
std::string SourceName(const DISPLAYCONFIG_PATH_INFO& path) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    name.header.size = sizeof name;
    name.header.adapterId = path.sourceInfo.adapterId;
    name.header.id = path.sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&name.header) != ERROR_SUCCESS) return {};
    return Utf16ToUtf8(name.viewGdiDeviceName);
}

DisplayPathRecord PathRecord(const DISPLAYCONFIG_PATH_INFO& path,
                             const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
                             const ContainerIdReader& container_id) {
    DisplayPathRecord record;
    const std::wstring monitor = MonitorInterfacePath(path);
    // The reader is asked only when a monitor path was found and a reader was handed in.
    if (!monitor.empty() && container_id) record.target_container = container_id(monitor);
    record.adapter_low = path.sourceInfo.adapterId.LowPart;
    record.adapter_high = path.sourceInfo.adapterId.HighPart;
    record.source_id = path.sourceInfo.id;
    record.source_name = SourceName(path);
    // A mode index is used only when it lies inside the returned modes and its record has the
    // expected kind. Otherwise source stays absent and the frame sizes stay 0.
    const UINT32 source_mode = path.sourceInfo.modeInfoIdx;
    if (source_mode < modes.size() &&
        modes[source_mode].infoType == DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
        const DISPLAYCONFIG_SOURCE_MODE& mode = modes[source_mode].sourceMode;
        record.source =
            DisplayRect{mode.position.x, mode.position.y, static_cast<int32_t>(mode.width),
                        static_cast<int32_t>(mode.height)};
    }
    const UINT32 target_mode = path.targetInfo.modeInfoIdx;
    if (target_mode < modes.size() &&
        modes[target_mode].infoType == DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) {
        const auto& signal = modes[target_mode].targetMode.targetVideoSignalInfo;
        record.frame_width = signal.activeSize.cx;
        record.frame_height = signal.activeSize.cy;
    }
    // The path's scaling value is kept as a raw number.
    record.scaling = static_cast<uint32_t>(path.targetInfo.scaling);
    return record;
}

std::vector<DisplayPathRecord> ActivePaths(const ContainerIdReader& container_id) {
    // Buffer sizes are asked for first. Zero active paths is treated like a failed query and gives
    // an empty list.
    UINT32 path_count = 0, mode_count = 0;
    if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) !=
            ERROR_SUCCESS ||
        path_count == 0) {
        return {};
    }
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count,
                           modes.data(), nullptr) != ERROR_SUCCESS) {
        return {};
    }
    // QueryDisplayConfig writes back the counts it filled, which may be below the sizes asked for,
    // so both vectors are trimmed to them.
    paths.resize(path_count);
    modes.resize(mode_count);
    std::vector<DisplayPathRecord> records;
    for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
        // One record per active path, in the order the system returned them.
        records.push_back(PathRecord(path, modes, container_id));
    }
    return records;
}

} // namespace

ContainerIdReader SystemContainerIdReader() {
    // The wide interface path is turned back into UTF-8 for ReadInterfaceContainerId, which widens
    // it again. Only GUID-typed values are returned.
    return [](const std::wstring& interface_path) -> std::optional<Guid> {
        const std::optional<ContainerIdProperty> property =
            ReadInterfaceContainerId(Utf16ToUtf8(interface_path));
        if (!property || property->property_type != kPropertyTypeGuid) return std::nullopt;
        return property->id;
    };
}

DisplayLookups SystemDisplayLookups(ContainerIdReader container_id) {
    DisplayLookups lookups;
    lookups.display_by_name = DisplayByName;
    lookups.virtual_screen = VirtualScreenRect;
    // The reader is moved into the closure, so every active_paths call queries the configuration
    // afresh with the same reader.
    lookups.active_paths = [container_id = std::move(container_id)] {
        return ActivePaths(container_id);
    };
    return lookups;
}

} // namespace quillspring
