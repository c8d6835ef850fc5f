// The driver side of the framework binding that every driver links: FxDriverEntryUm, which keeps
// the table the loader hands over, and the forwarders of every WDF call. An entry the framework
// left null answers as a framework without that part would: not implemented, or nothing.
#include <atomic>

#include "platform/iddcx/framework_binding.h"

namespace {

// The table the loader handed to FxDriverEntryUm, or null until then. It is atomic so that a
// forwarder running on another thread, loading it with acquire, also sees the table contents the
// loader filled before the release store.
std::atomic<const FrameworkFunctions*> g_framework{nullptr};

} // namespace

// Every forwarder fetches the table here, once per call. The acquire load pairs with the release
// store in FxDriverEntryUm.
const FrameworkFunctions& BoundFramework() {
    // A call before the loader bound us would be a driver bug; there is nothing to forward to.
    const FrameworkFunctions* framework = g_framework.load(std::memory_order_acquire);
    // Trapping stops the driver at the faulty call site instead of letting it dereference a null
    // table later.
    if (!framework) __builtin_trap();
    return *framework;
}

// Runs before any driver code. It binds the table first and only then calls DriverEntry, because
// DriverEntry's own WDF calls, such as WdfDriverCreate, reach BoundFramework and would trap on an
// unbound table.
extern "C" __declspec(dllexport) NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID /*Context*/,
                                                          PVOID DriverObject, PVOID RegistryPath) {
    const auto* framework = static_cast<const FrameworkFunctions*>(LoaderInterface);
    // A table whose Size is smaller than this build's FrameworkFunctions lacks the later slots, so
    // reading them would run past its end. Such a table, or a null one, is rejected before
    // anything is stored and before DriverEntry runs.
    if (!framework || framework->Size < sizeof(FrameworkFunctions)) return STATUS_INVALID_PARAMETER;
    g_framework.store(framework, std::memory_order_release);
    return DriverEntry(static_cast<PDRIVER_OBJECT>(DriverObject),
                       static_cast<PUNICODE_STRING>(RegistryPath));
}

extern "C" {

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    // This forwarder, WdfDeviceCreate and WdfObjectGetTypedContextWorker call their slot without
    // testing it for null. Every other forwarder here has a fallback.
    return BoundFramework().pfnWdfDriverCreate(DriverObject, RegistryPath, DriverAttributes,
                                               DriverConfig, Driver);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    // A void entry with no slot simply does nothing, as a framework without that part would.
    if (const auto fn = BoundFramework().pfnWdfDeviceInitSetPnpPowerEventCallbacks) {
        fn(DeviceInit, PnpPowerEventCallbacks);
    }
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    return BoundFramework().pfnWdfDeviceCreate(DeviceInit, DeviceAttributes, Device);
}

void WdfObjectDelete(WDFOBJECT Object) {
    // With no slot, the object is left as it is.
    if (const auto fn = BoundFramework().pfnWdfObjectDelete) fn(Object);
}

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    return BoundFramework().pfnWdfObjectGetTypedContextWorker(Handle, TypeInfo);
}

void WdfFdoInitSetFilter(PWDFDEVICE_INIT DeviceInit) {
    if (const auto fn = BoundFramework().pfnWdfFdoInitSetFilter) fn(DeviceInit);
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    const auto fn = BoundFramework().pfnWdfIoQueueCreate;
    // The forwarders that return NTSTATUS answer STATUS_NOT_IMPLEMENTED when the slot is null, so
    // callers take their usual failure path.
    return fn ? fn(Device, Config, QueueAttributes, Queue) : STATUS_NOT_IMPLEMENTED;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    const auto fn = BoundFramework().pfnWdfIoQueueGetDevice;
    // A handle-returning forwarder answers null when its slot is missing.
    return fn ? fn(Queue) : nullptr;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue, WDFREQUEST* OutRequest) {
    const auto fn = BoundFramework().pfnWdfIoQueueRetrieveNextRequest;
    return fn ? fn(Queue, OutRequest) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    const auto fn = BoundFramework().pfnWdfRequestForwardToIoQueue;
    return fn ? fn(Request, DestinationQueue) : STATUS_NOT_IMPLEMENTED;
}

void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    if (const auto fn = BoundFramework().pfnWdfRequestComplete) fn(Request, Status);
}

void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    if (const auto fn = BoundFramework().pfnWdfRequestSetInformation) fn(Request, Information);
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    const auto fn = BoundFramework().pfnWdfRequestRetrieveInputMemory;
    return fn ? fn(Request, Memory) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    const auto fn = BoundFramework().pfnWdfRequestRetrieveOutputMemory;
    return fn ? fn(Request, Memory) : STATUS_NOT_IMPLEMENTED;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    const auto fn = BoundFramework().pfnWdfMemoryGetBuffer;
    if (fn) return fn(Memory, BufferSize);
    // BufferSize may be null. When it is given, it is zeroed so that a caller reading the size
    // sees 0 bytes, matching the null buffer.
    if (BufferSize) *BufferSize = 0;
    return nullptr;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset,
                                 PVOID Buffer, size_t NumBytesToCopyFrom) {
    const auto fn = BoundFramework().pfnWdfMemoryCopyFromBuffer;
    return fn ? fn(DestinationMemory, DestinationOffset, Buffer, NumBytesToCopyFrom)
              : STATUS_NOT_IMPLEMENTED;
}

// Without this slot no lock handle is written. The acquire and release forwarders below then do
// nothing.
NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock) {
    const auto fn = BoundFramework().pfnWdfSpinLockCreate;
    return fn ? fn(SpinLockAttributes, SpinLock) : STATUS_NOT_IMPLEMENTED;
}

void WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
    // Acquire and release are both no-ops when their slots are null, so a lock from a framework
    // lacking them excludes nothing.
    if (const auto fn = BoundFramework().pfnWdfSpinLockAcquire) fn(SpinLock);
}

void WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
    if (const auto fn = BoundFramework().pfnWdfSpinLockRelease) fn(SpinLock);
}

} // extern "C"
