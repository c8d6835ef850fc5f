// The monitor container-id reader. CM_Get_Device_Interface_PropertyW has no prototype in mingw's
// cfgmgr32.h and Wine 8 does not export it (a static import would load and then abort the
// process on the first call), so it is declared here and looked up once at run time.
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>

#include <algorithm>

#include "host/display/display_lookup.h"
#include "host/i18n/ui_strings.h"

namespace quillspring {
namespace {

using GetInterfacePropertyFn = CONFIGRET(WINAPI*)(LPCWSTR deviceInterface, const DEVPROPKEY* key,
                                                  DEVPROPTYPE* type, PBYTE buffer,
                                                  PULONG bufferSize, ULONG flags);

// DEVPKEY_Device_ContainerId
constexpr DEVPROPKEY kContainerIdKey{
    {0x8c7ed206, 0x3f8a, 0x4827, {0xb3, 0xab, 0xae, 0x9e, 0x1f, 0xae, 0xfc, 0x6c}}, 2};

GetInterfacePropertyFn ResolveGetInterfaceProperty() {
    // cfgmgr32.dll stays loaded for the life of the process.
    const HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return reinterpret_cast<GetInterfacePropertyFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_Device_Interface_PropertyW")));
}

GetInterfacePropertyFn GetInterfaceProperty() {
    static const GetInterfacePropertyFn fn = ResolveGetInterfaceProperty();
    return fn;
}

} // namespace

bool InterfaceContainerIdsReadable() {
    return GetInterfaceProperty() != nullptr;
}

std::optional<ContainerIdProperty> ReadInterfaceContainerId(const std::string& interfacePath) {
    const GetInterfacePropertyFn get = GetInterfaceProperty();
    if (!get || interfacePath.empty()) return std::nullopt;
    const std::wstring path = Utf8ToUtf16(interfacePath);
    if (path.empty()) return std::nullopt;
    GUID value{};
    DEVPROPTYPE type = 0;
    ULONG size = sizeof value;
    if (get(path.c_str(), &kContainerIdKey, &type, reinterpret_cast<PBYTE>(&value), &size, 0) !=
            CR_SUCCESS ||
        size != sizeof value) {
        return std::nullopt;
    }
    ContainerIdProperty property;
    property.id.data1 = value.Data1;
    property.id.data2 = value.Data2;
    property.id.data3 = value.Data3;
    std::copy(std::begin(value.Data4), std::end(value.Data4), property.id.data4.begin());
    property.property_type = type;
    return property;
}

} // namespace quillspring
