// CM_Get_Device_Interface_PropertyW: cfgmgr32.dll exports it from Windows 8 on, but mingw's
// cfgmgr32.h has no prototype and Wine 8 does not export it (a static import would abort at the
// first call), so it is looked up at run time. Null means the system has none; callers then treat
// the property as unreadable.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>

namespace quillspring {

using CmGetDeviceInterfacePropertyFn = CONFIGRET(WINAPI*)(LPCWSTR interfacePath,
                                                          const DEVPROPKEY* key, DEVPROPTYPE* type,
                                                          PBYTE buffer, PULONG size, ULONG flags);

// Looked up once per process; any thread.
CmGetDeviceInterfacePropertyFn ResolvedCmGetDeviceInterfaceProperty();

} // namespace quillspring
