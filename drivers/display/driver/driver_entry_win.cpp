// The driver's entry and the device's life as the framework sees it.
#include <cwchar>
#include <memory>
#include <new>

#include "drivers/display/driver/callback_barrier_win.h"
#include "drivers/display/driver/context_wrappers_win.h"
#include "drivers/display/driver/driver_clock.h"
#include "drivers/display/monitors/indirect_device_context_win.h"
#include "drivers/display/monitors/indirect_monitor_context_win.h"
#include "drivers/display/stream/device_listener.h"

using quillspring::CallbackBarrier;
using quillspring::IndirectDeviceContext;
using quillspring::IndirectMonitorContext;
using quillspring::VoidCallbackBarrier;

namespace {

#ifdef QS_SIMULATED_FRAMEWORK
// On the simulated framework tests and the runner may move the listener off the product's port,
// so that several can run side by side. A build against the real framework has no such way.
// Read from the process environment itself: a loader that sets it after the C library started
// (the runner does) is not seen by getenv.
void ApplyTestPortOverride() {
    // Sixteen wide characters hold any five-digit port and its terminator. A longer value makes
    // GetEnvironmentVariableW report the size it needs, 16 or more, and is ignored like an absent
    // one, which reports 0.
    wchar_t text[16];
    const DWORD length = GetEnvironmentVariableW(L"QUILLSPRING_DRIVER_PORT", text, 16);
    if (length == 0 || length >= 16) return;
    wchar_t* end = nullptr;
    // The whole text must be a decimal number in 1..65535: "12345x" leaves end at the x, and "0"
    // or "70000" fail the range, so the port is left unchanged.
    const unsigned long port = std::wcstoul(text, &end, 10);
    if (*end == L'\0' && port > 0 && port <= 0xFFFF) {
        quillspring::OverrideDeviceListenerPortForTesting(static_cast<uint16_t>(port));
    }
}
#endif

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    return CallbackBarrier("DriverEntry", [&]() -> NTSTATUS {
#ifdef QS_SIMULATED_FRAMEWORK
        // Applied first, before the driver object and its EvtDeviceAdd are registered.
        ApplyTestPortOverride();
#endif
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
        return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                               WDF_NO_HANDLE);
    });
}

namespace {

NTSTATUS AddDevice(PWDFDEVICE_INIT DeviceInit) {
    // The power and IddCx settings go into DeviceInit before WdfDeviceCreate, which takes
    // DeviceInit by address and consumes it; IddCxDeviceInitConfig has to run on it before the
    // device exists.
    WDF_PNPPOWER_EVENT_CALLBACKS power;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&power);
    power.EvtDeviceD0Entry = EvtDeviceD0Entry;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &power);

    IDD_CX_CLIENT_CONFIG config;
    IDD_CX_CLIENT_CONFIG_INIT(&config);
    config.EvtIddCxAdapterInitFinished = EvtAdapterInitFinished;
    config.EvtIddCxParseMonitorDescription = ParseMonitorDescription;
    config.EvtIddCxMonitorGetDefaultDescriptionModes = EvtMonitorGetDefaultDescriptionModes;
    config.EvtIddCxMonitorQueryTargetModes = EvtMonitorQueryTargetModes;
    config.EvtIddCxAdapterCommitModes = CommitModes;
    config.EvtIddCxMonitorAssignSwapChain = EvtMonitorAssignSwapChain;
    config.EvtIddCxMonitorUnassignSwapChain = EvtMonitorUnassignSwapChain;
    NTSTATUS status = IddCxDeviceInitConfig(DeviceInit, &config);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES attributes;
    // The device gets the wrapper's context memory and its cleanup callback together, so the
    // cleanup runs when the device goes.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IndirectDeviceContextWrapper);
    attributes.EvtCleanupCallback = IndirectDeviceContextWrapperCleanup;
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    // The framework hands out zeroed memory; the wrapper is built there before anything reads it,
    // and destroyed by the cleanup callback.
    IndirectDeviceContextWrapper* wrapper =
        new (WdfObjectGet_IndirectDeviceContextWrapper(device)) IndirectDeviceContextWrapper{};

    status = IddCxDeviceInitialize(device);
    if (!NT_SUCCESS(status)) return status;
    // The context is made only after IddCxDeviceInitialize succeeds. On failure the wrapper stays
    // empty, the cleanup still destroys it, and D0 entry finds no context.
    wrapper->context =
        std::make_unique<IndirectDeviceContext>(device, quillspring::SystemDriverClock());
    return STATUS_SUCCESS;
}

// Null when the device has no wrapper memory or its context was never made.
IndirectDeviceContext* DeviceContextOf(WDFDEVICE device) {
    IndirectDeviceContextWrapper* wrapper = WdfObjectGet_IndirectDeviceContextWrapper(device);
    return wrapper ? wrapper->context.get() : nullptr;
}

} // namespace

NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    return CallbackBarrier("EvtDeviceAdd", [&]() -> NTSTATUS { return AddDevice(DeviceInit); });
}

NTSTATUS EvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE) {
    return CallbackBarrier("EvtDeviceD0Entry", [&]() -> NTSTATUS {
        // The adapter is started on each D0 entry that finds a context; the callback reports
        // success even without one.
        if (IndirectDeviceContext* context = DeviceContextOf(Device)) context->InitAdapter();
        return STATUS_SUCCESS;
    });
}

NTSTATUS EvtAdapterInitFinished(IDDCX_ADAPTER AdapterObject,
                                const IDARG_IN_ADAPTER_INIT_FINISHED* pInArgs) {
    return CallbackBarrier("EvtAdapterInitFinished", [&]() -> NTSTATUS {
        // The adapter's link does not own the context. With no link or a null context the init
        // status is dropped and success is still returned.
        const IndirectAdapterContextLink* link =
            WdfObjectGet_IndirectAdapterContextLink(AdapterObject);
        if (link && link->context) link->context->FinishInit(pInArgs->AdapterInitStatus);
        return STATUS_SUCCESS;
    });
}

void IndirectDeviceContextWrapperCleanup(WDFOBJECT Object) {
    VoidCallbackBarrier("device cleanup", [&] {
        if (IndirectDeviceContextWrapper* wrapper =
                WdfObjectGet_IndirectDeviceContextWrapper(Object)) {
            // Ends the wrapper built by placement new in AddDevice; its unique_ptr deletes the
            // IndirectDeviceContext.
            wrapper->~IndirectDeviceContextWrapper();
        }
    });
}

void IndirectMonitorContextWrapperCleanup(WDFOBJECT Object) {
    VoidCallbackBarrier("monitor cleanup", [&] {
        IndirectMonitorContextWrapper* wrapper = WdfObjectGet_IndirectMonitorContextWrapper(Object);
        if (!wrapper) return;
        // Teardown runs before this reference is released. A display slot may still hold another
        // reference, so the context object can outlive this call.
        if (wrapper->context) wrapper->context->Teardown();
        wrapper->~IndirectMonitorContextWrapper();
    });
}

void AttachMonitorContext(IDDCX_MONITOR monitor, std::shared_ptr<IndirectMonitorContext> context) {
    void* memory = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
    // Builds the wrapper in the monitor's context memory and moves the reference in; without that
    // memory the reference is dropped at return.
    if (memory) new (memory) IndirectMonitorContextWrapper{std::move(context)};
}

std::shared_ptr<IndirectMonitorContext> MonitorContextOf(IDDCX_MONITOR monitor) {
    IndirectMonitorContextWrapper* wrapper = WdfObjectGet_IndirectMonitorContextWrapper(monitor);
    // Returns a copy of the reference, so a caller keeps the context alive for as long as it holds
    // the copy.
    return wrapper ? wrapper->context : nullptr;
}

NTSTATUS EvtMonitorAssignSwapChain(IDDCX_MONITOR MonitorObject,
                                   const IDARG_IN_SETSWAPCHAIN* pInArgs) {
    return CallbackBarrier("EvtMonitorAssignSwapChain", [&]() -> NTSTATUS {
        if (const auto context = MonitorContextOf(MonitorObject)) {
            // The swap chain, its render adapter LUID and the new-surface event go straight to the
            // monitor context; a monitor without one is acknowledged with success.
            context->AssignSwapChain(pInArgs->hSwapChain, pInArgs->RenderAdapterLuid,
                                     pInArgs->hNextSurfaceAvailable);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS EvtMonitorUnassignSwapChain(IDDCX_MONITOR MonitorObject) {
    return CallbackBarrier("EvtMonitorUnassignSwapChain", [&]() -> NTSTATUS {
        // Same guard as assignment: with no context there is nothing to stop.
        if (const auto context = MonitorContextOf(MonitorObject)) context->UnassignSwapChain();
        return STATUS_SUCCESS;
    });
}
