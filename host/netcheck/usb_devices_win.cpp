// The present USB devices through SetupAPI. Under Wine the set is empty unless a test stages a
// device, and CM_Get_Parent always fails, so an interface's parent id reads empty there.
#include <windows.h>

#include <cfgmgr32.h>
#include <setupapi.h>

#include "host/netcheck/network_system_win.h"

namespace quillspring {
namespace {

constexpr DWORD kIdCharacters = 512;

std::string Narrow(const wchar_t* text) {
    std::u16string wide;
    for (; *text; ++text) wide.push_back(static_cast<char16_t>(*text));
    return NarrowDeviceId(wide);
}

// A REG_MULTI_SZ property split into its strings; empty when it cannot be read.
std::vector<std::string> ReadDeviceIdList(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    // Two zero characters always follow what the call may write.
    alignas(wchar_t) BYTE buffer[4096] = {};
    std::vector<std::string> ids;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, buffer, 4092,
                                           nullptr)) {
        return ids;
    }
    for (const auto* at = reinterpret_cast<const wchar_t*>(buffer); *at; at += wcslen(at) + 1) {
        ids.push_back(Narrow(at));
    }
    return ids;
}

std::string ParentId(DEVINST node) {
    DEVINST parent = 0;
    wchar_t id[kIdCharacters] = {};
    if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS ||
        CM_Get_Device_IDW(parent, id, kIdCharacters, 0) != CR_SUCCESS) {
        return {};
    }
    return Narrow(id);
}

} // namespace

bool EnumerateUsbDevices(std::vector<UsbDeviceIds>& devices, std::string& error) {
    devices.clear();
    const HDEVINFO set =
        SetupDiGetClassDevsW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        error = "SetupDiGetClassDevs failed, err=" + std::to_string(GetLastError());
        return false;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        wchar_t instance[kIdCharacters] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, instance, kIdCharacters, nullptr)) continue;
        UsbDeviceIds ids;
        ids.instance_id = Narrow(instance);
        ids.parent_id = ParentId(device.DevInst);
        ids.hardware_ids = ReadDeviceIdList(set, device, SPDRP_HARDWAREID);
        ids.compatible_ids = ReadDeviceIdList(set, device, SPDRP_COMPATIBLEIDS);
        devices.push_back(std::move(ids));
    }
    SetupDiDestroyDeviceInfoList(set);
    error.clear();
    return true;
}

} // namespace quillspring
