#include "platform/runtime_api/cfgmgr_interface_property_win.h"

namespace quillspring {

CmGetDeviceInterfacePropertyFn ResolvedCmGetDeviceInterfaceProperty() {
    static const CmGetDeviceInterfacePropertyFn resolved = [] {
        const HMODULE module = LoadLibraryW(L"cfgmgr32.dll");
        // The export has this type; FARPROC goes through void* to say so.
        return module ? reinterpret_cast<CmGetDeviceInterfacePropertyFn>(reinterpret_cast<void*>(
                            GetProcAddress(module, "CM_Get_Device_Interface_PropertyW")))
                      : nullptr;
    }();
    return resolved;
}

} // namespace quillspring
