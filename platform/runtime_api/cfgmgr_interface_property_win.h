// CM_Get_Device_Interface_PropertyW, by which a device interface gives its properties (a monitor's
// container id, a HID collection's device instance): cfgmgr32.dll exports it from Windows Vista on,
// but mingw's cfgmgr32.h has no prototype and Wine 8 does not export it (a static import would
// abort the process at the first call), so it is looked up at run time, once per process, from
// the system directory only. Null means the system has none; callers then treat the property as
// unreadable.
#pragma once

#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>

namespace quillspring {

using CmGetDeviceInterfacePropertyFn = CONFIGRET(WINAPI*)(LPCWSTR interfacePath,
                                                          const DEVPROPKEY* key, DEVPROPTYPE* type,
                                                          PBYTE buffer, PULONG size, ULONG flags);

// Any thread.
CmGetDeviceInterfacePropertyFn ResolvedCmGetDeviceInterfaceProperty();

} // namespace quillspring
