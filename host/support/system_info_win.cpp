// The report's view of the PC: the Windows version, the display adapter, devices, monitors, the
// service, the locale, memory, power and uptime. Each source that cannot be read gives its fixed
// text (or leaves its line out); nothing here fails the report.
//
// Under Wine: the DEVPKEY reads fail with 1168 (provider and driver version stay empty, the SPDRP
// reads work), CM_Get_DevNode_Status answers success with no flags, FriendlyName is absent (the
// DeviceDesc stands in), and DisplayVersion, ReleaseId, EditionID and UBR are not in the registry.
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <winnls.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/ui_strings.h"
#include "host/support/support_report_win.h"

namespace quillspring {
namespace {

// Kept here rather than through <devpkey.h>, whose keys need <initguid.h> in exactly one unit of
// the program.
constexpr DEVPROPKEY kDriverVersionKey = {
    {0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 3};
constexpr DEVPROPKEY kDriverProviderKey = {
    {0xa8b865dd, 0x2e3d, 0x4094, {0xad, 0x97, 0xe5, 0x93, 0xa7, 0x0c, 0x75, 0xd6}}, 9};
// The device setup class that is listed for the "gpu" section.
constexpr GUID kDisplayClass = {
    0x4d36e968, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Every registry read below is under this key of HKEY_LOCAL_MACHINE.
constexpr wchar_t kCurrentVersionKey[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// 1024 bytes, that is 512 UTF-16 units, for each text value read from the registry.
constexpr DWORD kTextBufferBytes = 1024;

// A REG_SZ value; RegGetValueW terminates what it returns, so a value stored without its NUL
// cannot run past the buffer.
std::string RegistryText(const wchar_t* name) {
    wchar_t buffer[kTextBufferBytes / sizeof(wchar_t)] = {};
    // The size is in bytes, as RegGetValueW expects. A missing value, another type, or a value too
    // long for the buffer all give an empty string.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
        return {};
    }
    return Utf16ToUtf8(buffer);
}

DWORD RegistryNumber(const wchar_t* name) {
    // A missing or non-DWORD value gives 0, so an absent UBR reads as revision 0.
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kCurrentVersionKey, name, RRF_RT_REG_DWORD, nullptr,
                     &value, &size) != ERROR_SUCCESS) {
        return 0;
    }
    return value;
}

// Declared only in the driver kit's headers; resolved at run time.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
using IsWow64Process2Function = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);

template <typename Function> Function Resolve(const wchar_t* module, const char* name) {
    // GetModuleHandleW only finds modules that are already loaded and never loads one;
    // kernel32.dll and ntdll.dll are in every Win32 process. A missing export gives null, and each
    // caller checks for that before calling.
    HMODULE handle = GetModuleHandleW(module);
    if (!handle) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

std::string Architecture() {
    // machine stays empty when IsWow64Process2 is not exported or fails. ArchitectureName then has
    // only the GetNativeSystemInfo value.
    std::optional<uint16_t> machine;
    if (auto is_wow64_process2 =
            Resolve<IsWow64Process2Function>(L"kernel32.dll", "IsWow64Process2")) {
        USHORT process = 0, native = 0;
        // native is the machine type of the system itself, not that of this process.
        if (is_wow64_process2(GetCurrentProcess(), &process, &native)) machine = native;
    }
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    return ArchitectureName(machine, info.wProcessorArchitecture);
}

// A string property (a list gives its first string); empty when absent or of another type.
std::string FirstString(const BYTE* data, DWORD size, DWORD type) {
    // REG_DWORD and the other non-string types give an empty string.
    if (type != REG_SZ && type != REG_MULTI_SZ && type != REG_EXPAND_SZ) return {};
    const auto* text = reinterpret_cast<const wchar_t*>(data);
    // size counts bytes, so an odd trailing byte is dropped: 7 bytes give 3 units.
    const size_t units = size / sizeof(wchar_t);
    size_t length = 0;
    while (length < units && text[length] != L'\0') ++length;
    // The scan stops at the first NUL or at the end of the data, so a REG_MULTI_SZ list yields
    // only its first entry.
    return Utf16ToUtf8(std::wstring_view(text, length));
}

std::string RegistryProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    BYTE buffer[1024] = {};
    DWORD type = 0, size = 0;
    // The buffer is zero-filled and the call may write at most 1022 of its 1024 bytes, so the last
    // UTF-16 unit stays NUL. A failure, including a value too large, gives an empty string.
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, &type, buffer,
                                           sizeof buffer - sizeof(wchar_t), &size)) {
        return {};
    }
    return FirstString(buffer, size, type);
}

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
    BYTE buffer[1024] = {};
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    if (!SetupDiGetDevicePropertyW(set, &device, &key, &type, buffer,
                                   sizeof buffer - sizeof(wchar_t), &size, 0)) {
        return {};
    }
    // Only string and string-list properties become text; each DEVPROPTYPE is mapped to the
    // registry type that FirstString accepts.
    if (type == DEVPROP_TYPE_STRING) return FirstString(buffer, size, REG_SZ);
    if (type == DEVPROP_TYPE_STRING_LIST) return FirstString(buffer, size, REG_MULTI_SZ);
    return {};
}

std::string DescribeDevNodeStatus(DEVINST instance) {
    ULONG status = 0, problem = 0;
    // When the call fails, found is false and status and problem are still 0.
    const bool found = CM_Get_DevNode_Status(&status, &problem, instance, 0) == CR_SUCCESS;
    return DevNodeStatusText(found, status, problem);
}

BOOL CALLBACK DescribeMonitorProc(HMONITOR monitor, HDC, LPRECT, LPARAM context) {
    // context is the monitors section that BuildSystemSections passes in.
    auto& section = *reinterpret_cast<SupportSection*>(context);
    MONITORINFOEXW info = {};
    info.cbSize = sizeof info;
    // Returning TRUE keeps the enumeration going, so a monitor whose info cannot be read is
    // skipped and the rest still appear.
    if (!GetMonitorInfoW(monitor, &info)) return TRUE;
    DISPLAY_DEVICEW device = {};
    device.cb = sizeof device;
    std::string description;
    // Without a matching display device, the adapter part stays empty.
    if (EnumDisplayDevicesW(info.szDevice, 0, &device, 0)) {
        description = Utf16ToUtf8(device.DeviceString);
    }
    const RECT& r = info.rcMonitor;
    char geometry[96];
    // A 1920x1080 primary monitor at the origin gives " | 1920x1080 at (0,0) | primary". snprintf
    // cuts anything past 95 characters.
    std::snprintf(geometry, sizeof geometry, " | %ldx%ld at (%ld,%ld)%s",
                  static_cast<long>(r.right - r.left), static_cast<long>(r.bottom - r.top),
                  static_cast<long>(r.left), static_cast<long>(r.top),
                  (info.dwFlags & MONITORINFOF_PRIMARY) ? " | primary" : "");
    // Numbers follow the monitors already added, so they run 1, 2, and so on, and a skipped
    // monitor takes no number.
    section.Add("monitor " + std::to_string(section.pairs.size() + 1),
                Utf16ToUtf8(info.szDevice) + " | " + description + geometry);
    return TRUE;
}

SupportSection OsSection() {
    SupportSection os{"os", {}};
    os.Add("version", DescribeWindowsVersion());
    os.Add("edition", RegistryText(L"EditionID"));
    os.Add("locale", DescribeLocale(LocaleKind::UserLocale));
    os.Add("ui languages", DescribeLocale(LocaleKind::UiLanguages));
    // Milliseconds since boot become whole minutes: 7,260,000 ms gives "121 min".
    os.Add("uptime", std::to_string(GetTickCount64() / 60000) + " min");
    MEMORYSTATUSEX memory = {};
    memory.dwLength = sizeof memory;
    // The memory and power lines are left out when their calls fail.
    if (GlobalMemoryStatusEx(&memory)) {
        char text[80];
        // ullTotalPhys is in bytes, and dividing by 1,048,576 gives MB: 17,179,869,184 bytes give
        // "16384 MB total".
        std::snprintf(text, sizeof text, "%llu MB total, %lu%% in use",
                      static_cast<unsigned long long>(memory.ullTotalPhys / 1048576),
                      static_cast<unsigned long>(memory.dwMemoryLoad));
        os.Add("memory", text);
    }
    SYSTEM_POWER_STATUS power = {};
    if (GetSystemPowerStatus(&power)) {
        // Any value other than 1 or 0 gives "unknown".
        os.Add("power", power.ACLineStatus == 1   ? "on AC"
                        : power.ACLineStatus == 0 ? "on battery"
                                                  : "unknown");
    }
    return os;
}

} // namespace

std::string DescribeWindowsVersion() {
    WindowsVersionValues values;
    // RtlGetVersion reports the running version without the compatibility shims that apply to
    // GetVersionEx. If it is absent or fails, the version numbers keep their defaults.
    if (auto rtl_get_version = Resolve<RtlGetVersionFunction>(L"ntdll.dll", "RtlGetVersion")) {
        OSVERSIONINFOW info = {};
        info.dwOSVersionInfoSize = sizeof info;
        // 0 is the success status.
        if (rtl_get_version(&info) == 0) {
            values.major = info.dwMajorVersion;
            values.minor = info.dwMinorVersion;
            values.build = info.dwBuildNumber;
        }
    }
    // Registry values that are absent stay empty or 0.
    values.revision = RegistryNumber(L"UBR");
    values.display_version = RegistryText(L"DisplayVersion");
    values.release_id = RegistryText(L"ReleaseId");
    values.product = RegistryText(L"ProductName");
    values.architecture = Architecture();
    return ComposeWindowsVersion(values);
}

std::string PrimaryDisplayAdapterName() {
    DISPLAY_DEVICEW device = {};
    device.cb = sizeof device;
    // Adapter indexes run from 0 until EnumDisplayDevicesW fails. The first adapter with the
    // primary flag wins, and having none gives an empty string.
    for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &device, 0); ++i) {
        if (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) {
            return Utf16ToUtf8(device.DeviceString);
        }
        // The struct is cleared and cb set again before each next call.
        device = {};
        device.cb = sizeof device;
    }
    return {};
}

void DescribeProductDevices(const GUID* device_class, bool filter, SupportSection& section) {
    // Only present devices are listed; a null class asks for every class.
    const DWORD flags = DIGCF_PRESENT | (device_class ? 0 : DIGCF_ALLCLASSES);
    HDEVINFO set = SetupDiGetClassDevsW(device_class, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) {
        // The section then holds only this error pair.
        section.Add("error", "SetupDiGetClassDevs failed");
        return;
    }
    std::vector<DeviceValues> devices;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        DeviceValues values;
        values.name = RegistryProperty(set, device, SPDRP_FRIENDLYNAME);
        // Without a friendly name, the device description is used.
        if (values.name.empty()) values.name = RegistryProperty(set, device, SPDRP_DEVICEDESC);
        values.hardware_id = RegistryProperty(set, device, SPDRP_HARDWAREID);
        values.provider = DeviceProperty(set, device, kDriverProviderKey);
        values.driver_version = DeviceProperty(set, device, kDriverVersionKey);
        values.status = DescribeDevNodeStatus(device.DevInst);
        devices.push_back(std::move(values));
    }
    // The set is freed once every value has been copied out; AddDevicePairs then applies the
    // filter and writes the pairs.
    SetupDiDestroyDeviceInfoList(set);
    AddDevicePairs(section, devices, filter);
}

std::string DescribeServiceState() {
    ServiceStateValues values;
    // Only connect access to the manager and query access to the service are requested.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    values.manager_opened = manager != nullptr;
    if (manager) {
        SC_HANDLE service = OpenServiceW(manager, L"QuillSpringKeeper",
                                         SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
        values.service_opened = service != nullptr;
        if (!service) {
            // Read right after the failed open, before another call can change it.
            values.open_error = GetLastError();
        } else {
            SERVICE_STATUS status = {};
            if (QueryServiceStatus(service, &status)) {
                values.current_state = status.dwCurrentState;
                values.exit_code = status.dwWin32ExitCode;
            }
            // A config larger than 8192 bytes makes the query fail, and start_type keeps its
            // default.
            alignas(QUERY_SERVICE_CONFIGW) BYTE buffer[8192];
            DWORD needed = 0;
            auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
            if (QueryServiceConfigW(service, config, sizeof buffer, &needed)) {
                values.start_type = config->dwStartType;
            }
            CloseServiceHandle(service);
        }
        // The manager is closed after the service handle.
        CloseServiceHandle(manager);
    }
    return ServiceStateText(values);
}

std::string DescribeLocale(LocaleKind which) {
    if (which == LocaleKind::UserLocale) {
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        // The returned count includes the NUL, so 0 (failure) and 1 (an empty name) both give
        // "unknown".
        if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) <= 1) return "unknown";
        return Utf16ToUtf8(name);
    }
    ULONG count = 0, length = 0;
    // The first call passes no buffer in order to learn the length in characters, terminators
    // included.
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) {
        return "unknown";
    }
    std::wstring names(length, L'\0');
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length) ||
        count == 0 || names[0] == L'\0') {
        return "unknown";
    }
    // c_str stops at the first NUL, so only the first language is reported: "en-US\0de-DE\0\0"
    // gives "en-US".
    return Utf16ToUtf8(names.c_str());
}

std::vector<SupportSection> BuildSystemSections() {
    std::vector<SupportSection> sections;
    // The sections appear in the report in the order they are pushed here.
    sections.push_back(OsSection());
    SupportSection gpu{"gpu", {}};
    // The display class is listed unfiltered. The second listing covers all classes and keeps only
    // the product's devices.
    DescribeProductDevices(&kDisplayClass, false, gpu);
    sections.push_back(std::move(gpu));
    SupportSection devices{"quillspring devices", {}};
    DescribeProductDevices(nullptr, true, devices);
    sections.push_back(std::move(devices));
    SupportSection monitors{"monitors", {}};
    EnumDisplayMonitors(nullptr, nullptr, DescribeMonitorProc, reinterpret_cast<LPARAM>(&monitors));
    // A placeholder pair keeps the section from being empty when no monitor was enumerated.
    if (monitors.pairs.empty()) monitors.Add("monitors", "none reported");
    sections.push_back(std::move(monitors));
    SupportSection service{"service", {}};
    service.Add("QuillSpringKeeper", DescribeServiceState());
    sections.push_back(std::move(service));
    return sections;
}

} // namespace quillspring
