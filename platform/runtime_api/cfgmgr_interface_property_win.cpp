#include "platform/runtime_api/cfgmgr_interface_property_win.h"

namespace quillspring {

CmGetDeviceInterfacePropertyFn ResolvedCmGetDeviceInterfaceProperty() {
    static const CmGetDeviceInterfacePropertyFn resolved = [] {
        // The system directory only, so that no cfgmgr32.dll beside the program is loaded in its
        // place. The module stays loaded for the life of the process.
        const HMODULE module =
            LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // The export has this type; FARPROC goes through void* to say so.
        return module ? reinterpret_cast<CmGetDeviceInterfacePropertyFn>(reinterpret_cast<void*>(
                            GetProcAddress(module, "CM_Get_Device_Interface_PropertyW")))
                      : nullptr;
    }();
    return resolved;
}

} // namespace quillspring
