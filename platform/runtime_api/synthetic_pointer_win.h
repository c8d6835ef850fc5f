// The synthetic pointer device API of user32 (Windows 10 1809 and later): create a pen or touch
// device, inject pointer frames into it, destroy it. mingw declares these only for a higher
// NTDDI_VERSION than the build uses and has no import for them, and Wine 8 does not export them,
// so they are looked up at run time with types of our own. All three or none: a null member means
// the system has no synthetic pointers.
#pragma once

#include <windows.h>

namespace quillspring {

struct SyntheticPointerApi {
    using DeviceHandle = HANDLE;
    using CreateFn = DeviceHandle(WINAPI*)(DWORD pointerType, ULONG maxCount, int feedbackMode);
    using InjectFn = BOOL(WINAPI*)(DeviceHandle device, const POINTER_TYPE_INFO* info,
                                   UINT32 count);
    using DestroyFn = void(WINAPI*)(DeviceHandle device);

    static constexpr int kFeedbackDefault = 1;

    CreateFn create = nullptr;
    InjectFn inject = nullptr;
    DestroyFn destroy = nullptr;

    bool available() const { return create && inject && destroy; }
};

// Looked up once per process; any thread.
const SyntheticPointerApi& ResolvedSyntheticPointerApi();

} // namespace quillspring
