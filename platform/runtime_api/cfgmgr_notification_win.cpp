/*
 * Resolves the two configuration-manager notification functions from the system directory's
 * cfgmgr32.dll on first use. The result is cached in a function-local static, which C++
 * initialises once even when several threads make the first call together.
 */
#include "platform/runtime_api/cfgmgr_notification_win.h"

namespace quillspring {

namespace {

CmNotificationApi Resolve() {
    CmNotificationApi api;
    // cfgmgr32.dll stays loaded for the life of the process.
    const HMODULE module = LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return api;
    api.register_notification = reinterpret_cast<CmNotificationApi::RegisterFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Register_Notification")));
    api.unregister_notification = reinterpret_cast<CmNotificationApi::UnregisterFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "CM_Unregister_Notification")));
    // All or nothing: if either export is missing, both pointers go back to null, so available()
    // is the only check a caller needs.
    if (!api.available()) api = {};
    return api;
}

} // namespace

const CmNotificationApi& ResolvedCmNotificationApi() {
    static const CmNotificationApi api = Resolve();
    return api;
}

} // namespace quillspring
