// The pen driver's entry and device add: a filter above the HID pass-through, with a parallel
// default queue for the HID class's requests and a manual queue that parks reads.
#include <wdf.h>

#include "drivers/pen/pen_device_win.h"

namespace quillspring::pen {
namespace {

NTSTATUS AddPenDevice(PWDFDEVICE_INIT deviceInit) {
    WdfFdoInitSetFilter(deviceInit);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&deviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    // The framework zeroed the context: an empty report queue, nothing delivered yet.
    DEVICE_CONTEXT* context = DeviceGetContext(device);

    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    status = WdfSpinLockCreate(&lockAttributes, &context->lock);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->readQueue);
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER /*driver*/, PWDFDEVICE_INIT deviceInit) {
    // No exception may leave a framework callback; nothing here throws, but a failure must still
    // reach the framework as a status.
    try {
        return AddPenDevice(deviceInit);
    } catch (...) {
        return STATUS_INTERNAL_ERROR;
    }
}

} // namespace
} // namespace quillspring::pen

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, quillspring::pen::EvtDriverDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}
