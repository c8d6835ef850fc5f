// How a driver built on our framework layer meets the simulated framework.
//
// A real UMDF driver links the framework's stub library, which exports FxDriverEntryUm; the host
// process loads the driver, calls that export with its loader interface, and the stub binds every
// framework call to the framework it was handed. Ours works the same way: the loader (the runner
// or a test) calls FxDriverEntryUm with a FrameworkFunctions table as the loader interface; the
// driver-side stub keeps it and forwards every framework call through it, then calls the driver's
// DriverEntry. The stub has two halves: wdf_stub_win.cpp (the entry and WDF, which every driver
// links) and framework_stub_win.cpp (IddCx, for the display driver only). The driver can
// therefore be a DLL that exports nothing else, loaded with LoadLibrary like the real one, or be
// linked into a test program.
#pragma once

#include <iddcx.h>
#include <wdf.h>

struct FrameworkFunctions {
    ULONG Size;
    decltype(&WdfDriverCreate) pfnWdfDriverCreate;
    decltype(&WdfDeviceInitSetPnpPowerEventCallbacks) pfnWdfDeviceInitSetPnpPowerEventCallbacks;
    decltype(&WdfDeviceCreate) pfnWdfDeviceCreate;
    decltype(&WdfObjectDelete) pfnWdfObjectDelete;
    decltype(&WdfObjectGetTypedContextWorker) pfnWdfObjectGetTypedContextWorker;
    decltype(&IddCxDeviceInitConfig) pfnIddCxDeviceInitConfig;
    decltype(&IddCxDeviceInitialize) pfnIddCxDeviceInitialize;
    decltype(&IddCxAdapterInitAsync) pfnIddCxAdapterInitAsync;
    decltype(&IddCxMonitorCreate) pfnIddCxMonitorCreate;
    decltype(&IddCxMonitorArrival) pfnIddCxMonitorArrival;
    decltype(&IddCxMonitorDeparture) pfnIddCxMonitorDeparture;
    // Entries a framework leaves null answer STATUS_NOT_IMPLEMENTED or E_NOTIMPL.
    decltype(&IddCxSwapChainSetDevice) pfnIddCxSwapChainSetDevice;
    decltype(&IddCxSwapChainReleaseAndAcquireBuffer) pfnIddCxSwapChainReleaseAndAcquireBuffer;
    decltype(&IddCxSwapChainFinishedProcessingFrame) pfnIddCxSwapChainFinishedProcessingFrame;
    decltype(&IddCxMonitorSetupHardwareCursor) pfnIddCxMonitorSetupHardwareCursor;
    decltype(&IddCxMonitorQueryHardwareCursor) pfnIddCxMonitorQueryHardwareCursor;
    // The I/O half (wdf_io.h), which the HID simulation fills and the display simulation leaves
    // null.
    decltype(&WdfFdoInitSetFilter) pfnWdfFdoInitSetFilter = nullptr;
    decltype(&WdfIoQueueCreate) pfnWdfIoQueueCreate = nullptr;
    decltype(&WdfIoQueueGetDevice) pfnWdfIoQueueGetDevice = nullptr;
    decltype(&WdfIoQueueRetrieveNextRequest) pfnWdfIoQueueRetrieveNextRequest = nullptr;
    decltype(&WdfRequestForwardToIoQueue) pfnWdfRequestForwardToIoQueue = nullptr;
    decltype(&WdfRequestComplete) pfnWdfRequestComplete = nullptr;
    decltype(&WdfRequestSetInformation) pfnWdfRequestSetInformation = nullptr;
    decltype(&WdfRequestRetrieveInputMemory) pfnWdfRequestRetrieveInputMemory = nullptr;
    decltype(&WdfRequestRetrieveOutputMemory) pfnWdfRequestRetrieveOutputMemory = nullptr;
    decltype(&WdfMemoryGetBuffer) pfnWdfMemoryGetBuffer = nullptr;
    decltype(&WdfMemoryCopyFromBuffer) pfnWdfMemoryCopyFromBuffer = nullptr;
    decltype(&WdfSpinLockCreate) pfnWdfSpinLockCreate = nullptr;
    decltype(&WdfSpinLockAcquire) pfnWdfSpinLockAcquire = nullptr;
    decltype(&WdfSpinLockRelease) pfnWdfSpinLockRelease = nullptr;
};

// The table FxDriverEntryUm was handed; for the forwarders of the driver-side stub.
const FrameworkFunctions& BoundFramework();

// The driver's only export. LoaderInterface is a FrameworkFunctions table that outlives the
// driver; Context is unused.
extern "C" NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID Context, PVOID DriverObject,
                                    PVOID RegistryPath);
using PFN_FX_DRIVER_ENTRY_UM = decltype(&FxDriverEntryUm);

// Written by the driver.
extern "C" DRIVER_INITIALIZE DriverEntry;
