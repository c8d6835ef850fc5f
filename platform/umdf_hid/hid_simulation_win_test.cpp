// The HID simulation against a small driver of the test's own whose misbehaviour each test picks:
// the simulation must flag what a real framework would punish, and stay quiet otherwise.
#include <algorithm>
#include <gtest/gtest.h>

#include "platform/umdf_hid/hid_simulation.h"

namespace quillspring::hidsim {
namespace {

// Tests the HID simulation against a driver defined here, whose handling of each device-control
// request is chosen by the global g_behaviour: echo input to output, complete twice, complete
// under a spin lock, park in a manual queue, or keep it. EvtDeviceAdd gives each device a context
// holding that lock and the parking queue, plus a parallel default queue that feeds
// EvtIoDeviceControl. EvtIoDeviceControl reads g_behaviour for each request, so a test may switch
// it between sends. Start sets the behaviour, loads the driver and adds a device; tests then
// compare statuses and the violation list.
enum class Behaviour { Echo, CompleteTwice, CompleteUnderLock, Park, Hold };

// Filled by EvtDeviceAdd; Park forwards requests into parking, and CompleteUnderLock holds lock
// while completing.
struct TestDeviceContext {
    WDFQUEUE parking;
    WDFSPINLOCK lock;
};
WDF_DECLARE_OBJECT_CONTEXT_TYPE_WITH_NAME(TestDeviceContext, GetTestContext)

// What the test driver does with each request; set by each test before the device is added.
Behaviour g_behaviour = Behaviour::Echo;

void EvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
    TestDeviceContext* context = GetTestContext(WdfIoQueueGetDevice(queue));
    switch (g_behaviour) {
    case Behaviour::Echo: {
        WDFMEMORY in = nullptr, out = nullptr;
        NTSTATUS status = WdfRequestRetrieveInputMemory(request, &in);
        // Each step runs only after the previous one succeeded, so the request completes with the
        // first failing status.
        if (status >= 0) status = WdfRequestRetrieveOutputMemory(request, &out);
        if (status >= 0) {
            size_t size = 0;
            void* bytes = WdfMemoryGetBuffer(in, &size);
            // With 3 input bytes and a 2-byte output buffer this copy fails, and the request
            // completes with STATUS_BUFFER_TOO_SMALL, as the first test expects.
            status = WdfMemoryCopyFromBuffer(out, 0, bytes, size);
            // Information is set only after a successful copy: 3 for input {1, 2, 3}.
            if (status >= 0) WdfRequestSetInformation(request, size);
        }
        WdfRequestComplete(request, status);
        return;
    }
    case Behaviour::CompleteTwice:
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_SUCCESS);
        return;
    case Behaviour::CompleteUnderLock:
        WdfSpinLockAcquire(context->lock);
        WdfRequestComplete(request, STATUS_SUCCESS);
        WdfSpinLockRelease(context->lock);
        return;
    case Behaviour::Park: {
        const NTSTATUS status = WdfRequestForwardToIoQueue(request, context->parking);
        // A successful forward leaves the request pending in the parking queue; on failure the
        // driver still owns it and completes it with the forward's status.
        if (status < 0) WdfRequestComplete(request, status);
        return;
    }
    case Behaviour::Hold:
        // Neither completes nor forwards, so the request stays with the driver until removal.
        return;
    }
}

// Creates the device and its context, then the lock and both queues, returning at the first
// failure.
NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TestDeviceContext);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
    if (status < 0) return status;
    TestDeviceContext* context = GetTestContext(device);
    WDF_OBJECT_ATTRIBUTES lockAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&lockAttributes);
    lockAttributes.ParentObject = device;
    status = WdfSpinLockCreate(&lockAttributes, &context->lock);
    if (status < 0) return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = EvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (status < 0) return status;
    // Reuses config for a manual queue: requests forwarded there reach no callback and wait there.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &context->parking);
}

} // namespace
} // namespace quillspring::hidsim

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, quillspring::hidsim::EvtDeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           WDF_NO_HANDLE);
}

namespace quillspring::hidsim {
namespace {

class HidSimulationTest : public testing::Test {
protected:
    void Start(Behaviour behaviour) {
        g_behaviour = behaviour;
        ASSERT_EQ(sim_.LoadDriver(FxDriverEntryUm), STATUS_SUCCESS);
        ASSERT_EQ(sim_.AddDevice(), STATUS_SUCCESS);
    }

    // True when any recorded violation contains part; false when none were recorded.
    bool HasViolation(const std::string& part) const {
        const std::vector<std::string> violations = sim_.Violations();
        return std::any_of(violations.begin(), violations.end(),
                           [&](const std::string& v) { return v.find(part) != std::string::npos; });
    }

    HidSimulation sim_;
};

TEST_F(HidSimulationTest, HandsRequestMemoryToTheDriverAndTheResultBack) {
    Start(Behaviour::Echo);
    // The last argument is the output size: 8 bytes holds the 3 echoed ones.
    IoctlResult result = sim_.SendIoctl(0x1234, {1, 2, 3}, 8).result.get();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 3u);
    EXPECT_EQ(result.output, (std::vector<uint8_t>{1, 2, 3}));
    // An output buffer too small for the copy fails the copy, not the process.
    result = sim_.SendIoctl(0x1234, {1, 2, 3}, 2).result.get();
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    // No output buffer at all: the framework has no memory to hand out.
    result = sim_.SendIoctl(0x1234, {1}, 0).result.get();
    EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
    // Input retrieval now fails, so Echo skips the copy and completes with the injected status.
    sim_.FailCall(HidCall::WdfRequestRetrieveInputMemory, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim_.SendIoctl(0x1234, {1}, 1).result.get().status, STATUS_INSUFFICIENT_RESOURCES);
    sim_.RemoveDevice();
    EXPECT_EQ(sim_.Violations(), std::vector<std::string>{});
}

TEST_F(HidSimulationTest, FlagsARequestCompletedTwice) {
    Start(Behaviour::CompleteTwice);
    EXPECT_EQ(sim_.SendIoctl(1, {1}, 1).result.get().status, STATUS_SUCCESS);
    // The status comes from the first completion; violations are checked only after WaitIdle.
    sim_.WaitIdle();
    EXPECT_TRUE(HasViolation("has already been completed"))
        << testing::PrintToString(sim_.Violations());
}

TEST_F(HidSimulationTest, FlagsACompletionUnderASpinLock) {
    Start(Behaviour::CompleteUnderLock);
    EXPECT_EQ(sim_.SendIoctl(1, {1}, 1).result.get().status, STATUS_SUCCESS);
    sim_.WaitIdle();
    EXPECT_TRUE(HasViolation("completed while a spin lock is held"));
}

TEST_F(HidSimulationTest, CancelsParkedRequestsAndFlagsOnesTheDriverKept) {
    Start(Behaviour::Park);
    SentIoctl first = sim_.SendIoctl(1, {1}, 1);
    SentIoctl second = sim_.SendIoctl(1, {1}, 1);
    sim_.WaitIdle();
    EXPECT_EQ(sim_.ParkedRequests(), 2u);
    EXPECT_TRUE(sim_.Cancel(first.request));
    // A second cancel of the same request finds nothing to cancel.
    EXPECT_FALSE(sim_.Cancel(first.request));
    EXPECT_EQ(first.result.get().status, STATUS_CANCELLED);
    // A failed forward comes back to the driver, which completes the request with it.
    sim_.FailCall(HidCall::WdfRequestForwardToIoQueue, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim_.SendIoctl(1, {1}, 1).result.get().status, STATUS_INSUFFICIENT_RESOURCES);

    // Takes effect on the next request, as the driver reads g_behaviour each time.
    g_behaviour = Behaviour::Hold;
    SentIoctl kept = sim_.SendIoctl(1, {1}, 1);
    sim_.WaitIdle();
    sim_.RemoveDevice();
    EXPECT_EQ(second.result.get().status, STATUS_CANCELLED);
    EXPECT_EQ(kept.result.get().status, STATUS_CANCELLED);
    // Only the kept request counts: cancelling requests still parked at removal is not a
    // violation.
    EXPECT_EQ(sim_.Violations().size(), 1u);
    EXPECT_TRUE(HasViolation("was never completed"));
    // After removal the device takes no requests.
    EXPECT_EQ(sim_.SendIoctl(1, {1}, 1).result.get().status, STATUS_INVALID_DEVICE_STATE);
}

} // namespace
} // namespace quillspring::hidsim
