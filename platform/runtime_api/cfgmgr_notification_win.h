// The configuration manager's device notifications (CM_Register_Notification and
// CM_Unregister_Notification). cfgmgr32.dll exports them from Windows 8 on, but mingw's cfgmgr32.h
// declares only their types, and Wine 8 does not export them at all, so they are looked up at run
// time. A null member means the system has no such notifications; callers then go without them.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>

namespace quillspring {

struct CmNotificationApi {
    using RegisterFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER filter, PVOID context,
                                          PCM_NOTIFY_CALLBACK callback,
                                          PHCMNOTIFICATION notification);
    using UnregisterFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION notification);

    RegisterFn register_notification = nullptr;
    UnregisterFn unregister_notification = nullptr;

    bool available() const { return register_notification && unregister_notification; }
};

// Looked up once per process; any thread.
const CmNotificationApi& ResolvedCmNotificationApi();

} // namespace quillspring
