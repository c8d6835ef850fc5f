// CM_Get_Device_Interface_PropertyW, by which a monitor's device interface gives its container id.
// cfgmgr32.dll exports it from Windows Vista on, but mingw's cfgmgr32.h has no prototype and Wine 8
// does not export it (a static import aborts the process at the first call), so it is looked up at
// run time. Null when the system has none; callers then know no container ids.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>

namespace quillspring {

// A DEVPROPKEY of our own shape: {fmtid, pid}.
struct InterfacePropertyKey {
    GUID fmtid;
    ULONG pid;
};

struct InterfacePropertyApi {
    using GetFn = CONFIGRET(WINAPI*)(LPCWSTR interfacePath, const InterfacePropertyKey* key,
                                     ULONG* propertyType, BYTE* buffer, ULONG* bufferSize,
                                     ULONG flags);
    GetFn get = nullptr;
};

const InterfacePropertyApi& ResolvedInterfacePropertyApi();

} // namespace quillspring
