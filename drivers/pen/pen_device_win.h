// The pen device: its context and the request handling behind its default queue.
//
// Requests arrive on framework threads in parallel. One spin lock guards the report queue; a read
// either takes a queued report or parks in the manual read queue under the lock, and a write
// either finds a parked read or queues its report under the lock, so a report never waits while
// a read is parked. Requests are completed after the lock is released. The context is plain data
// that the framework zeroes and frees with the device: nothing to clean up.
#pragma once

#include <wdf.h>

#include "drivers/pen/pen_report_queue.h"

namespace quillspring::pen {

struct DEVICE_CONTEXT {
    WDFQUEUE readQueue; // reads that found no report, oldest first
    WDFSPINLOCK lock;
    PenReportQueue reports;
};

} // namespace quillspring::pen

// Declared at global scope so that the framework's context type is named "DEVICE_CONTEXT".
using DEVICE_CONTEXT = quillspring::pen::DEVICE_CONTEXT;
WDF_DECLARE_OBJECT_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, DeviceGetContext)

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace quillspring::pen {

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;

// Copies the bytes to the request's output buffer and sets the request's information to their
// length; STATUS_INVALID_BUFFER_SIZE when the buffer is smaller. Does not complete the request.
NTSTATUS RequestCopyFromBuffer(WDFREQUEST request, const void* bytes, size_t length);

} // namespace quillspring::pen
