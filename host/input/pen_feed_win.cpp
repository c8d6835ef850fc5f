/*
 * Supplies the Windows side of the pen feed: it lists present HID interfaces through the
 * configuration manager, tests each with HID queries and a parent-device check, and opens a match
 * for writing, all packed into the PenCollectionSystem that FindPenFeedCollection walks.
 * WindowsPenFeedSystem then fills a PenFeedSystem with lambdas over raw handles for finding the
 * collection, opening the control device, writes, control calls, closing, the thread's last error
 * and a millisecond tick. Handles travel as PenFeedHandle values, and ToFeed folds failed opens
 * into kNoPenFeed so callers test one value.
 */
#include "host/input/pen_feed_win.h"

#include <windows.h>

#include <cfgmgr32.h>
#include <winternl.h> // NTSTATUS, which hidpi.h uses without declaring

// hidpi.h needs hidusage.h first, and none of them declares extern "C" itself.
// clang-format off
extern "C" {
#include <hidusage.h>
#include <hidpi.h>
#include <hidsdi.h>
}
// clang-format on

#include <atomic>
#include <vector>

#include "host/base/log.h"
#include "host/settings/host_settings.h"
#include "platform/runtime_api/cfgmgr_interface_property_win.h"

namespace quillspring {
namespace {

constexpr USHORT kPenVendorId = 0x0B4E;
constexpr USAGE kVendorUsagePage = 0xFF00;
// Compared with HIDP_CAPS.OutputReportByteLength, which counts the report ID byte along with the
// payload.
constexpr USHORT kPenOutputReportLength = 14;

// DEVPKEY_Device_InstanceId, spelled out here rather than instantiated from devpkey.h.
constexpr DEVPROPKEY kInstanceIdKey = {
    {0x78c34fc8, 0x104a, 0x4aca, {0x9e, 0xa4, 0x52, 0x4d, 0x52, 0x99, 0x6e, 0x57}}, 256};

// CreateFileW signals failure with INVALID_HANDLE_VALUE, and a null handle is folded in too, so
// both reach callers as the one value kNoPenFeed.
PenFeedHandle ToFeed(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE || handle == nullptr
               ? kNoPenFeed
               : reinterpret_cast<PenFeedHandle>(handle);
}

// A plain cast back; it does not test for kNoPenFeed.
HANDLE ToHandle(PenFeedHandle feed) {
    return reinterpret_cast<HANDLE>(feed);
}

// Sharing read and write leaves the collection open to other users while reports are written;
// OPEN_EXISTING makes a missing path fail instead of creating a file.
PenFeedHandle OpenForWrite(const std::wstring& path) {
    return ToFeed(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
}

// Returns every present HID interface path, or nullopt when either configuration-manager call
// fails or the list is empty. The list is a run of null-terminated strings closed by one more
// null, so a size below 2 characters holds no path.
std::optional<std::vector<std::wstring>> HidInterfaces() {
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    ULONG size = 0;
    if (CM_Get_Device_Interface_List_SizeW(&size, &hidGuid, nullptr,
                                           CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS ||
        size < 2) {
        return std::nullopt;
    }
    // size counts wchar_t characters, both terminators included.
    std::vector<wchar_t> list(size);
    if (CM_Get_Device_Interface_ListW(&hidGuid, nullptr, list.data(), size,
                                      CM_GET_DEVICE_INTERFACE_LIST_PRESENT) != CR_SUCCESS) {
        return std::nullopt;
    }
    list.back() = L'\0'; // a list the system left unterminated ends here
    std::vector<std::wstring> paths;
    // Each step skips a path and its terminator; the empty string at the end stops the loop.
    // Example: L"a\0bc\0\0" yields "a" then "bc".
    for (const wchar_t* p = list.data(); *p; p += wcslen(p) + 1) paths.emplace_back(p);
    return paths;
}

// Builds a fresh PenCollectionSystem from the four functions of this file on each call and hands
// it to FindPenFeedCollection.
PenFeedHandle FindCollection() {
    PenCollectionSystem system;
    system.list_interfaces = HidInterfaces;
    system.qualifies = QualifiesAsPenFeedCollection;
    system.is_pen_driver = IsPenDriverCollection;
    system.open_for_write = OpenForWrite;
    return FindPenFeedCollection(system);
}

} // namespace

// Opens with access 0, enough for attribute and capability queries without read or write rights.
// True only when the vendor matches, the preparsed data is fetched and the caps show the vendor
// usage page and the 14-byte output report; any failure gives false.
bool QualifiesAsPenFeedCollection(const std::wstring& interfacePath) {
    const HANDLE query = CreateFileW(interfacePath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (query == INVALID_HANDLE_VALUE) return false;
    bool qualifies = false;
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    // && short-circuits, so the preparsed data is fetched only for the right vendor and freed only
    // when it was fetched.
    if (HidD_GetAttributes(query, &attributes) && attributes.VendorID == kPenVendorId &&
        HidD_GetPreparsedData(query, &preparsed)) {
        HIDP_CAPS caps{};
        qualifies = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS &&
                    caps.UsagePage == kVendorUsagePage &&
                    caps.OutputReportByteLength == kPenOutputReportLength;
        HidD_FreePreparsedData(preparsed);
    }
    // Closed on every path past a successful open, whatever the queries answered.
    CloseHandle(query);
    return qualifies;
}

// Reads the interface's device instance id, locates that device node, takes its parent and lets
// IsPenDriverParentId judge the parent's id.
bool IsPenDriverCollection(const std::wstring& interfacePath) {
    const CmGetDeviceInterfacePropertyFn getProperty = ResolvedCmGetDeviceInterfaceProperty();
    // With no property getter available the collection is refused instead of queried.
    if (!getProperty) return false;
    wchar_t instanceId[200] = {};
    // The property call takes the size in bytes, not characters.
    ULONG size = sizeof instanceId; // 400 bytes
    DEVPROPTYPE type = 0;
    if (getProperty(interfacePath.c_str(), &kInstanceIdKey, &type,
                    reinterpret_cast<PBYTE>(instanceId), &size, 0) != CR_SUCCESS ||
        type != DEVPROP_TYPE_STRING) {
        return false;
    }
    // A property that filled the whole buffer still ends as a string.
    instanceId[199] = L'\0';
    DEVINST device = 0, parent = 0;
    if (CM_Locate_DevNodeW(&device, instanceId, CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS)
        return false;
    if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) return false;
    wchar_t parentId[200] = {};
    // Here the length is in characters, the 200 of parentId.
    if (CM_Get_Device_IDW(parent, parentId, 200, 0) != CR_SUCCESS) return false;
    parentId[199] = L'\0';
    return IsPenDriverParentId(parentId);
}

// Converts the variable from UTF-8 to a wide path; nullopt when unset, empty or not convertible.
// The atomic exchange lets only one caller log, even when several threads read the variable at
// once.
std::optional<std::wstring> TestPenFeedPath() {
    std::string value;
    if (!GetEnvValue("QUILLSPRING_TEST_PEN_FEED", value) || value.empty()) return std::nullopt;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        HostLog("[pen] pen feed redirected to a test collection (QUILLSPRING_TEST_PEN_FEED)\n");
    std::wstring path;
    // With -1 as source length the count includes the terminator, so 1 or less means nothing
    // usable (0 is a failed conversion). Example: "ab" gives 3; the string is sized 3, filled, and
    // pop_back leaves 2 characters.
    const int length = MultiByteToWideChar(CP_UTF8, 0, value.c_str(), -1, nullptr, 0);
    if (length <= 1) return std::nullopt;
    path.resize(static_cast<size_t>(length));
    MultiByteToWideChar(CP_UTF8, 0, value.c_str(), -1, path.data(), length);
    path.pop_back();
    return path;
}

PenFeedSystem WindowsPenFeedSystem(std::optional<std::wstring> testCollection) {
    PenFeedSystem system;
    if (testCollection) {
        // The path is copied into the lambda, and the HID search is skipped entirely.
        system.find_collection = [path = *testCollection] { return OpenForWrite(path); };
    } else {
        system.find_collection = FindCollection;
    }
    // Share mode 0 opens the control device exclusively with read and write access.
    system.open_control_device = [] {
        return ToFeed(CreateFileA("\\\\.\\QuillSpringPen", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    };
    // Success needs WriteFile to succeed and every byte to be written; a short write counts as
    // failure.
    system.write = [](PenFeedHandle feed, std::span<const uint8_t> bytes) {
        DWORD written = 0;
        return WriteFile(ToHandle(feed), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) &&
               written == bytes.size();
    };
    // The bytes go in as input only, with no output buffer; the result is only whether the call
    // succeeded.
    system.ioctl = [](PenFeedHandle feed, uint32_t code, std::span<const uint8_t> bytes) {
        DWORD returned = 0;
        return DeviceIoControl(ToHandle(feed), code, const_cast<uint8_t*>(bytes.data()),
                               static_cast<DWORD>(bytes.size()), nullptr, 0, &returned,
                               nullptr) != FALSE;
    };
    system.close = [](PenFeedHandle feed) { CloseHandle(ToHandle(feed)); };
    // GetLastError and SetLastError are per thread, so these see the error of the last failing
    // call on the same thread.
    system.last_error = [] { return static_cast<uint32_t>(GetLastError()); };
    system.set_last_error = [](uint32_t error) { SetLastError(error); };
    // GetTickCount is a 32-bit millisecond count that wraps about every 49.7 days.
    system.tick_ms = [] { return static_cast<uint32_t>(GetTickCount()); };
    return system;
}

} // namespace quillspring
