// The framework object contexts that hold the driver's own objects, and the framework entry points
// of the display driver. Each callback is a thin step into the context objects.
#pragma once

#include <iddcx.h>
#include <wdf.h>

#include <memory>

namespace quillspring {
class IndirectDeviceContext;
class IndirectMonitorContext;
}  // namespace quillspring

// On the device: owns its IndirectDeviceContext (deleted by the device's cleanup). On the adapter:
// points at the same context without owning it.
struct IndirectDeviceContextWrapper {
    quillspring::IndirectDeviceContext* pContext;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE(IndirectDeviceContextWrapper);

// On a monitor: one reference to its context, released by the monitor's cleanup. The display slot
// showing the monitor holds another, so the slot's pointer stays valid whatever the framework
// deletes first.
struct IndirectMonitorContextWrapper {
    std::shared_ptr<quillspring::IndirectMonitorContext>* pContext;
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
