#include "drivers/pen/pen_device_win.h"

#include <hidport.h>

#include "drivers/pen/output_report.h"
#include "drivers/pen/pen_report_descriptor.h"

namespace quillspring::pen {
namespace {

NTSTATUS ToStatus(OutputReportStatus status) {
    switch (status) {
    case OutputReportStatus::Ok:
        return STATUS_SUCCESS;
    case OutputReportStatus::WrongReportId:
        return STATUS_INVALID_PARAMETER;
    case OutputReportStatus::TooShort:
        return STATUS_INVALID_BUFFER_SIZE;
    }
    return STATUS_INVALID_PARAMETER;
}

// A read takes the oldest queued report, or parks until a write brings one. Completes the
// request itself, always outside the lock.
void ReadReport(DEVICE_CONTEXT& context, WDFREQUEST request) {
    HidPenReportBytes report;
    WdfSpinLockAcquire(context.lock);
    const bool taken = PopPenReport(context.reports, report);
    const NTSTATUS parked =
        taken ? STATUS_SUCCESS : WdfRequestForwardToIoQueue(request, context.readQueue);
    WdfSpinLockRelease(context.lock);

    if (taken) {
        WdfRequestComplete(request, RequestCopyFromBuffer(request, report.data(), report.size()));
    } else if (!NT_SUCCESS(parked)) {
        WdfRequestComplete(request, parked);
    }
}

// An output report from the host becomes the next input report: handed to the oldest parked
// read, or queued for the next read.
NTSTATUS WriteReport(DEVICE_CONTEXT& context, WDFREQUEST request) {
    WDFMEMORY outputMemory = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(request, &outputMemory);
    if (!NT_SUCCESS(status)) return status;
    size_t outputSize = 0;
    WdfMemoryGetBuffer(outputMemory, &outputSize);
    // The pass-through hands output reports down with the report id as the output buffer's length.
    const auto reportId = static_cast<uint8_t>(outputSize & 0xFF);

    WDFMEMORY inputMemory = nullptr;
    status = WdfRequestRetrieveInputMemory(request, &inputMemory);
    if (!NT_SUCCESS(status)) return status;
    size_t inputSize = 0;
    const auto* input = static_cast<const uint8_t*>(WdfMemoryGetBuffer(inputMemory, &inputSize));
    if (!input) return STATUS_INVALID_BUFFER_SIZE;

    const OutputReportResult converted = ToInputReport(reportId, std::span(input, inputSize));
    if (converted.status != OutputReportStatus::Ok) return ToStatus(converted.status);

    WDFREQUEST read = nullptr;
    WdfSpinLockAcquire(context.lock);
    if (context.reports.count == 0 &&
        NT_SUCCESS(WdfIoQueueRetrieveNextRequest(context.readQueue, &read))) {
        NotePenReportDelivered(context.reports, converted.inputReport);
    } else {
        read = nullptr;
        PushPenReport(context.reports, converted.inputReport);
    }
    WdfSpinLockRelease(context.lock);

    if (read) {
        WdfRequestComplete(read, RequestCopyFromBuffer(read, converted.inputReport.data(),
                                                       converted.inputReport.size()));
    }
    WdfRequestSetInformation(request, inputSize);
    return STATUS_SUCCESS;
}

// Every request but a read ends here with the status its handler gave.
NTSTATUS Handle(DEVICE_CONTEXT& context, WDFREQUEST request, ULONG ioControlCode) {
    switch (ioControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR:
        return RequestCopyFromBuffer(request, kPenHidDescriptor.data(), kPenHidDescriptor.size());
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
        return RequestCopyFromBuffer(request, kPenReportDescriptor.data(),
                                     kPenReportDescriptor.size());
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES:
        return RequestCopyFromBuffer(request, kPenDeviceAttributes.data(),
                                     kPenDeviceAttributes.size());
    case IOCTL_HID_WRITE_REPORT:
    case IOCTL_UMDF_HID_SET_OUTPUT_REPORT:
        return WriteReport(context, request);
    default:
        return STATUS_NOT_IMPLEMENTED;
    }
}

static_assert(sizeof(HID_DESCRIPTOR) == kPenHidDescriptorSize);
static_assert(sizeof(HID_DEVICE_ATTRIBUTES) == kPenDeviceAttributesSize);

} // namespace

NTSTATUS RequestCopyFromBuffer(WDFREQUEST request, const void* bytes, size_t length) {
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(request, &memory);
    if (!NT_SUCCESS(status)) return status;
    size_t size = 0;
    WdfMemoryGetBuffer(memory, &size);
    if (size < length) return STATUS_INVALID_BUFFER_SIZE;
    status = WdfMemoryCopyFromBuffer(memory, 0, const_cast<void*>(bytes), length);
    if (NT_SUCCESS(status)) WdfRequestSetInformation(request, length);
    return status;
}

void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t /*outputBufferLength*/,
                        size_t /*inputBufferLength*/, ULONG ioControlCode) {
    // An exception must not leave a framework callback. Nothing below throws; should it, the
    // request ends with an error unless it was already handed on.
    bool handedOn = false;
    try {
        DEVICE_CONTEXT* context = DeviceGetContext(WdfIoQueueGetDevice(queue));
        if (!context) {
            handedOn = true;
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
            return;
        }
        if (ioControlCode == IOCTL_HID_READ_REPORT) {
            handedOn = true;
            ReadReport(*context, request);
            return;
        }
        const NTSTATUS status = Handle(*context, request, ioControlCode);
        handedOn = true;
        WdfRequestComplete(request, status);
    } catch (...) {
        if (!handedOn) WdfRequestComplete(request, STATUS_INTERNAL_ERROR);
    }
}

} // namespace quillspring::pen
