/*
 * Looks up CM_Get_Device_Interface_PropertyW once per process from the system directory's
 * cfgmgr32.dll and caches it in a static that is initialised once, even with concurrent first
 * callers.
 */
#include "platform/runtime_api/interface_property_win.h"

namespace quillspring {

namespace {

InterfacePropertyApi Resolve() {
    InterfacePropertyApi api;
    const HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return api;
    api.get = reinterpret_cast<InterfacePropertyApi::GetFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Get_Device_Interface_PropertyW")));
    // A missing export leaves get null, the same as a missing library.
    return api;
}

} // namespace

const InterfacePropertyApi& ResolvedInterfacePropertyApi() {
    static const InterfacePropertyApi api = Resolve();
    return api;
}

} // namespace quillspring
