// The framework object contexts that hold the driver's own objects, and the framework entry points
// of the display driver. Each callback is a thin step into the context objects.
#pragma once

#include <iddcx.h>
#include <wdf.h>

#include <memory>

namespace quillspring {
class IndirectDeviceContext;
class IndirectMonitorContext;
} // namespace quillspring

// On the device: owns its IndirectDeviceContext. Built in place when the device is created and
// destroyed by the device's cleanup, which deletes the context.
struct IndirectDeviceContextWrapper {
    std::unique_ptr<quillspring::IndirectDeviceContext> context;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectDeviceContextWrapper);

// On the adapter: points at its device's context without owning it.
struct IndirectAdapterContextLink {
    quillspring::IndirectDeviceContext* context;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectAdapterContextLink);

// On a monitor: one reference to its context, built in place when the monitor is created and
// released by the monitor's cleanup. The display slot showing the monitor holds another, so the
// slot's pointer stays valid whatever the framework deletes first.
struct IndirectMonitorContextWrapper {
    std::shared_ptr<quillspring::IndirectMonitorContext> context;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectMonitorContextWrapper);

extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
EVT_WDF_OBJECT_CONTEXT_CLEANUP IndirectDeviceContextWrapperCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP IndirectMonitorContextWrapperCleanup;
EVT_IDD_CX_ADAPTER_INIT_FINISHED EvtAdapterInitFinished;
EVT_IDD_CX_ADAPTER_COMMIT_MODES CommitModes;
EVT_IDD_CX_PARSE_MONITOR_DESCRIPTION ParseMonitorDescription;
EVT_IDD_CX_MONITOR_GET_DEFAULT_DESCRIPTION_MODES EvtMonitorGetDefaultDescriptionModes;
EVT_IDD_CX_MONITOR_QUERY_TARGET_MODES EvtMonitorQueryTargetModes;
EVT_IDD_CX_MONITOR_ASSIGN_SWAPCHAIN EvtMonitorAssignSwapChain;
EVT_IDD_CX_MONITOR_UNASSIGN_SWAPCHAIN EvtMonitorUnassignSwapChain;

// The monitor's context, or null for a monitor without one.
std::shared_ptr<quillspring::IndirectMonitorContext> MonitorContextOf(IDDCX_MONITOR monitor);
// Gives a newly created monitor its context; done once, before the monitor arrives.
void AttachMonitorContext(IDDCX_MONITOR monitor,
                          std::shared_ptr<quillspring::IndirectMonitorContext> context);
