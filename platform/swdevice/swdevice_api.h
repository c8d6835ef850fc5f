// The software-device API of cfgmgr32.dll (SwDeviceCreate, SwDeviceClose), declared here because
// mingw-w64 has no swdevice.h, and looked up at run time because Wine does not export it: a
// static import would load and then end the process on its first call. Null members mean the
// system has no software devices.
#pragma once

#include <windows.h>

#include <cstddef>

namespace quillspring {

struct HSWDEVICE__;
using HSWDEVICE = HSWDEVICE__*;

enum SwDeviceCapabilities : ULONG {
    kSwDeviceCapabilitiesRemovable = 0x1,
    kSwDeviceCapabilitiesSilentInstall = 0x2,
    kSwDeviceCapabilitiesNoDisplayInUI = 0x4,
    kSwDeviceCapabilitiesDriverRequired = 0x8,
};

// The platform's SW_DEVICE_CREATE_INFO.
struct SwDeviceCreateInfo {
    ULONG cbSize;
    PCWSTR pszInstanceId;
    PCWSTR pszzHardwareIds;   // multi-string
    PCWSTR pszzCompatibleIds; // multi-string
    const GUID* pContainerId;
    ULONG CapabilityFlags;
    PCWSTR pszDeviceDescription;
    PCWSTR pszDeviceLocation;
    const SECURITY_DESCRIPTOR* pSecurityDescriptor;
};
static_assert(sizeof(SwDeviceCreateInfo) == 72);
static_assert(offsetof(SwDeviceCreateInfo, pszInstanceId) == 8);
static_assert(offsetof(SwDeviceCreateInfo, pContainerId) == 32);
static_assert(offsetof(SwDeviceCreateInfo, CapabilityFlags) == 40);
static_assert(offsetof(SwDeviceCreateInfo, pszDeviceDescription) == 48);
static_assert(offsetof(SwDeviceCreateInfo, pSecurityDescriptor) == 64);

using SwDeviceCreateCallback = void(WINAPI*)(HSWDEVICE device, HRESULT result, void* context,
                                             PCWSTR instance_path);

struct SwDeviceApi {
    using CreateFn = HRESULT(WINAPI*)(PCWSTR enumerator, PCWSTR parent,
                                      const SwDeviceCreateInfo* info, ULONG property_count,
                                      const void* properties, SwDeviceCreateCallback callback,
                                      void* context, HSWDEVICE* device);
    using CloseFn = void(WINAPI*)(HSWDEVICE device);

    CreateFn create = nullptr;
    CloseFn close = nullptr;

    bool available() const { return create && close; }
};

// Looked up once per process from the system folder's cfgmgr32.dll; any thread.
const SwDeviceApi& ResolvedSwDeviceApi();

} // namespace quillspring
