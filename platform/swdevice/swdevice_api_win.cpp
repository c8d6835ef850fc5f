/*
 * Resolves SwDeviceCreate and SwDeviceClose from the system directory's cfgmgr32.dll once, in a
 * static initialised by a lambda. Each pointer is set on its own, so available() tells whether
 * both were found.
 */
#include "platform/swdevice/swdevice_api.h"

namespace quillspring {

const SwDeviceApi& ResolvedSwDeviceApi() {
    static const SwDeviceApi api = [] {
        SwDeviceApi a;
        HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return a;
        a.create = reinterpret_cast<SwDeviceApi::CreateFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceCreate")));
        a.close = reinterpret_cast<SwDeviceApi::CloseFn>(
            reinterpret_cast<void*>(GetProcAddress(module, "SwDeviceClose")));
        return a;
    }();
    return api;
}

} // namespace quillspring
