// A simulated User-Mode Driver Framework for a HID minidriver: it plays the framework and the HID
// pass-through below it, as the display simulation (platform/iddcx/) plays IddCx, and shares that
// simulation's object table and event log.
//
// The loader calls the driver's FxDriverEntryUm with this framework's table; AddDevice runs the
// driver's device add on a PnP thread. SendIoctl hands the default queue a device I/O control
// request, as the HID class does, and the framework presents it to the driver's
// EvtIoDeviceControl on one of a few dispatch threads, so requests really run in parallel and a
// locking mistake shows. Requests carry input memory and output memory of the sizes given (for a
// write the output size is the report id, as the pass-through hands output reports down). Manual
// queues hold forwarded requests until the driver retrieves them; Cancel and device removal
// complete parked requests with STATUS_CANCELLED.
//
// What a driver must not do is recorded as a violation and fails the call instead of crashing: a
// request completed twice, or completed while the completing thread holds a spin lock; a callback
// that returns holding one; a spin lock taken twice on one thread or released by another; a
// request still with the driver when the device is removed; a deleted or unknown handle; a wrong
// context type. One simulation per process at a time.
#pragma once

#include <wdf.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/iddcx/framework_binding.h"
#include "platform/iddcx/sim_event_log.h"

namespace quillspring::hidsim {

// Framework calls a test can make fail.
enum class HidCall : uint8_t {
    WdfDriverCreate,
    WdfDeviceCreate,
    WdfSpinLockCreate,
    WdfIoQueueCreate,
    WdfRequestForwardToIoQueue,
    WdfRequestRetrieveInputMemory,
    WdfRequestRetrieveOutputMemory,
    Count,
};

struct IoctlResult {
    NTSTATUS status = 0;
    ULONG_PTR information = 0;
    // The output buffer's first `information` bytes (all of them when information exceeds it).
    std::vector<uint8_t> output;
    // When the request ended, counted across the simulation from 1: requests handed to parallel
    // threads end in an order their futures do not show.
    uint64_t sequence = 0;
};

struct SentIoctl {
    uint64_t request = 0; // 0 when the request never reached a queue
    std::shared_future<IoctlResult> result;
};

class HidSimulation {
public:
    explicit HidSimulation(unsigned dispatchThreads = 4);
    // Removes the device when it is still there; joins every thread.
    ~HidSimulation();
    HidSimulation(const HidSimulation&) = delete;
    HidSimulation& operator=(const HidSimulation&) = delete;

    // The loader: calls the driver's entry on this thread.
    NTSTATUS LoadDriver(PFN_FX_DRIVER_ENTRY_UM entry);
    // The driver's device add, on the PnP thread; its result.
    NTSTATUS AddDevice();
    // Waits for the dispatch threads, cancels parked requests, flags requests the driver still
    // holds (and ends them with STATUS_CANCELLED so no caller waits forever), deletes the device.
    void RemoveDevice();

    // A device I/O control request to the device's default queue.
    SentIoctl SendIoctl(ULONG code, std::vector<uint8_t> input, size_t outputSize);
    // Completes a request parked in a manual queue with STATUS_CANCELLED; false when the request
    // is not parked (the driver holds it, or it has ended).
    bool Cancel(uint64_t request);
    // Requests waiting in manual queues.
    size_t ParkedRequests() const;
    // How many requests have ended so far, their results handed over; and a wait until more have.
    // A caller with several requests out reads the count, takes the results that are ready and,
    // when there are none, waits beyond that count: whichever request ends first wakes it.
    uint64_t EndedRequests() const;
    void WaitForEndedRequestsBeyond(uint64_t count) const;
    // Returns once no dispatch thread has a request to present or is inside the driver.
    void WaitIdle();

    // The next `times` such calls fail with `status`.
    void FailCall(HidCall call, NTSTATUS status, int times = 1);

    iddsim::SimEventLog& Events();
    std::vector<std::string> Violations() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace quillspring::hidsim
