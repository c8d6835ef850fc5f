// The display driver's half of the driver-side stub: the IddCx forwarders. The entry and the WDF
// forwarders, which every driver links, are in wdf_stub_win.cpp.
#include "platform/iddcx/framework_binding.h"

extern "C" {

// Every forwarder reads the table through BoundFramework, so FxDriverEntryUm must have bound one
// before the driver calls in; this and the next five entries are called without a null check, so a
// framework's table has to fill them.
NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT DeviceInit, const IDD_CX_CLIENT_CONFIG* Config) {
    return BoundFramework().pfnIddCxDeviceInitConfig(DeviceInit, Config);
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE Device) {
    return BoundFramework().pfnIddCxDeviceInitialize(Device);
}

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* pInArgs,
                               IDARG_OUT_ADAPTER_INIT* pOutArgs) {
    return BoundFramework().pfnIddCxAdapterInitAsync(pInArgs, pOutArgs);
}

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER AdapterObject, const IDARG_IN_MONITORCREATE* pInArgs,
                            IDARG_OUT_MONITORCREATE* pOutArgs) {
    return BoundFramework().pfnIddCxMonitorCreate(AdapterObject, pInArgs, pOutArgs);
}

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR MonitorObject, IDARG_OUT_MONITORARRIVAL* pOutArgs) {
    return BoundFramework().pfnIddCxMonitorArrival(MonitorObject, pOutArgs);
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR MonitorObject) {
    return BoundFramework().pfnIddCxMonitorDeparture(MonitorObject);
}

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN SwapChainObject,
                                const IDARG_IN_SWAPCHAINSETDEVICE* pInArgs) {
    // The entry is read once into fn, so the null check and the call see the same pointer; a
    // framework that leaves it null makes the driver see E_NOTIMPL, the HRESULT form of not
    // implemented.
    const auto fn = BoundFramework().pfnIddCxSwapChainSetDevice;
    return fn ? fn(SwapChainObject, pInArgs) : E_NOTIMPL;
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN SwapChainObject,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* pOutArgs) {
    const auto fn = BoundFramework().pfnIddCxSwapChainReleaseAndAcquireBuffer;
    return fn ? fn(SwapChainObject, pOutArgs) : E_NOTIMPL;
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN SwapChainObject) {
    const auto fn = BoundFramework().pfnIddCxSwapChainFinishedProcessingFrame;
    return fn ? fn(SwapChainObject) : E_NOTIMPL;
}

// Cursor entries return NTSTATUS, so a null entry answers STATUS_NOT_IMPLEMENTED rather than
// E_NOTIMPL.
NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR MonitorObject,
                                         const IDARG_IN_SETUP_HWCURSOR* pInArgs) {
    const auto fn = BoundFramework().pfnIddCxMonitorSetupHardwareCursor;
    return fn ? fn(MonitorObject, pInArgs) : STATUS_NOT_IMPLEMENTED;
}

// When the entry is null, pOutArgs is passed back unwritten, so the driver must check the status
// before reading it.
NTSTATUS IddCxMonitorQueryHardwareCursor(IDDCX_MONITOR MonitorObject,
                                         const IDARG_IN_QUERY_HWCURSOR* pInArgs,
                                         IDARG_OUT_QUERY_HWCURSOR* pOutArgs) {
    const auto fn = BoundFramework().pfnIddCxMonitorQueryHardwareCursor;
    return fn ? fn(MonitorObject, pInArgs, pOutArgs) : STATUS_NOT_IMPLEMENTED;
}

} // extern "C"
