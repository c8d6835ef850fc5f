// What the simulated framework saw, in order: every framework call the driver made that matters
// to Windows, every callback the framework made, and every object cleanup. Tests assert on it and
// wait on it; the runner prints it as it grows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"

namespace quillspring::iddsim {

enum class SimEventKind {
    DriverEntry,
    DeviceAdd,
    D0Entry,
    AdapterInitAsync,
    AdapterInitFinished,
    MonitorCreate,
    MonitorArrival,
    ParseMonitorDescription,
    QueryTargetModes,
    CommitModes,
    SwapChainAssigned,
    SwapChainUnassigned,
    SwapChainDeleted,
    MonitorDeparture,
    ObjectCleanup,
    // The HID simulation: a framework call or callback that matters to Windows (detail names it),
    // and a request's end (object: the request; count: the bytes it returned).
    FrameworkCall,
    RequestCompleted,
};
const char* SimEventKindName(SimEventKind kind);

struct SimMode {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshHz = 0;

    friend bool operator==(const SimMode&, const SimMode&) = default;
};

struct SimEvent {
    SimEventKind kind = SimEventKind::DriverEntry;
    uint64_t object = 0; // the monitor, adapter, device or swap chain it is about
    uint64_t swapChain = 0;
    int32_t status = 0; // the NTSTATUS of the call or callback
    uint32_t connector = 0;
    Guid containerId;
    std::vector<uint8_t> edid;
    SimMode mode;       // preferred (parse) or committed mode
    uint32_t count = 0; // modes answered, paths committed, callbacks registered ...
    std::string detail;
};

// Keeps every event unless told to keep only the newest: a runner that serves devices for hours
// reads none of them back. Positions (Size, `from`) count every event ever appended, kept or not.
class SimEventLog {
public:
    void Append(SimEvent event);
    // The events kept, oldest first.
    std::vector<SimEvent> Snapshot() const;
    std::vector<SimEvent> OfKind(SimEventKind kind) const;
    size_t Count(SimEventKind kind) const;

    // Waits until an event that satisfies the predicate is in the log (from `from` on); returns it.
    std::optional<SimEvent> WaitFor(const std::function<bool(const SimEvent&)>& predicate,
                                    std::chrono::milliseconds timeout, size_t from = 0) const;
    std::optional<SimEvent> WaitFor(SimEventKind kind, std::chrono::milliseconds timeout,
                                    size_t from = 0) const;
    // How many events were ever appended.
    size_t Size() const;

    // From now on only the newest `count` events are kept (at least one).
    void KeepNewest(size_t count);

    // Called for every event after it is appended, on the thread that appended it.
    void SetListener(std::function<void(const SimEvent&)> listener);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<SimEvent> events_;
    size_t dropped_ = 0; // events appended and no longer kept, all before events_
    size_t keep_ = SIZE_MAX;
    std::function<void(const SimEvent&)> listener_;
};

// One line for people: what Windows would show or log about the event.
std::string DescribeSimEvent(const SimEvent& event);
// "{72D0952D-1DFD-4C10-BFE9-202CA68B5400}"
std::string FormatGuid(const Guid& guid);

} // namespace quillspring::iddsim
