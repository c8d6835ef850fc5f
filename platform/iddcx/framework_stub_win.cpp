// The driver side of the framework binding: keeps the table the loader hands over and forwards
// every framework call through it.
#include "platform/iddcx/framework_binding.h"

#include <atomic>

namespace {

std::atomic<const FrameworkFunctions*> g_framework{nullptr};

const FrameworkFunctions& Framework() {
    // A call before the loader bound us would be a driver bug; there is nothing to forward to.
    const FrameworkFunctions* framework = g_framework.load(std::memory_order_acquire);
    if (!framework) __builtin_trap();
    return *framework;
}

}  // namespace

extern "C" __declspec(dllexport) NTSTATUS FxDriverEntryUm(PVOID LoaderInterface, PVOID /*Context*/,
                                                          PVOID DriverObject, PVOID RegistryPath) {
    const auto* framework = static_cast<const FrameworkFunctions*>(LoaderInterface);
    if (!framework || framework->Size < sizeof(FrameworkFunctions)) return STATUS_INVALID_PARAMETER;
    g_framework.store(framework, std::memory_order_release);
    return DriverEntry(static_cast<PDRIVER_OBJECT>(DriverObject), static_cast<PUNICODE_STRING>(RegistryPath));
}

extern "C" {

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    return Framework().pfnWdfDriverCreate(DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver);
}

void WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    Framework().pfnWdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, PnpPowerEventCallbacks);
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    return Framework().pfnWdfDeviceCreate(DeviceInit, DeviceAttributes, Device);
}

void WdfObjectDelete(WDFOBJECT Object) { Framework().pfnWdfObjectDelete(Object); }

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    return Framework().pfnWdfObjectGetTypedContextWorker(Handle, TypeInfo);
}

NTSTATUS IddCxDeviceInitConfig(PWDFDEVICE_INIT DeviceInit, const IDD_CX_CLIENT_CONFIG* Config) {
    return Framework().pfnIddCxDeviceInitConfig(DeviceInit, Config);
}

NTSTATUS IddCxDeviceInitialize(WDFDEVICE Device) { return Framework().pfnIddCxDeviceInitialize(Device); }

NTSTATUS IddCxAdapterInitAsync(const IDARG_IN_ADAPTER_INIT* pInArgs, IDARG_OUT_ADAPTER_INIT* pOutArgs) {
    return Framework().pfnIddCxAdapterInitAsync(pInArgs, pOutArgs);
}

NTSTATUS IddCxMonitorCreate(IDDCX_ADAPTER AdapterObject, const IDARG_IN_MONITORCREATE* pInArgs,
                            IDARG_OUT_MONITORCREATE* pOutArgs) {
    return Framework().pfnIddCxMonitorCreate(AdapterObject, pInArgs, pOutArgs);
}

NTSTATUS IddCxMonitorArrival(IDDCX_MONITOR MonitorObject, IDARG_OUT_MONITORARRIVAL* pOutArgs) {
    return Framework().pfnIddCxMonitorArrival(MonitorObject, pOutArgs);
}

NTSTATUS IddCxMonitorDeparture(IDDCX_MONITOR MonitorObject) {
    return Framework().pfnIddCxMonitorDeparture(MonitorObject);
}

HRESULT IddCxSwapChainSetDevice(IDDCX_SWAPCHAIN SwapChainObject, const IDARG_IN_SWAPCHAINSETDEVICE* pInArgs) {
    const auto fn = Framework().pfnIddCxSwapChainSetDevice;
    return fn ? fn(SwapChainObject, pInArgs) : E_NOTIMPL;
}

HRESULT IddCxSwapChainReleaseAndAcquireBuffer(IDDCX_SWAPCHAIN SwapChainObject,
                                              IDARG_OUT_RELEASEANDACQUIREBUFFER* pOutArgs) {
    const auto fn = Framework().pfnIddCxSwapChainReleaseAndAcquireBuffer;
    return fn ? fn(SwapChainObject, pOutArgs) : E_NOTIMPL;
}

HRESULT IddCxSwapChainFinishedProcessingFrame(IDDCX_SWAPCHAIN SwapChainObject) {
    const auto fn = Framework().pfnIddCxSwapChainFinishedProcessingFrame;
    return fn ? fn(SwapChainObject) : E_NOTIMPL;
}

NTSTATUS IddCxMonitorSetupHardwareCursor(IDDCX_MONITOR MonitorObject, const IDARG_IN_SETUP_HWCURSOR* pInArgs) {
    const auto fn = Framework().pfnIddCxMonitorSetupHardwareCursor;
    return fn ? fn(MonitorObject, pInArgs) : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS IddCxMonitorQueryHardwareCursor(IDDCX_MONITOR MonitorObject, const IDARG_IN_QUERY_HWCURSOR* pInArgs,
                                         IDARG_OUT_QUERY_HWCURSOR* pOutArgs) {
    const auto fn = Framework().pfnIddCxMonitorQueryHardwareCursor;
    return fn ? fn(MonitorObject, pInArgs, pOutArgs) : STATUS_NOT_IMPLEMENTED;
}

}  // extern "C"
