/*
 * Keeps appended events in a deque under one mutex and trims the oldest past a limit, counting
 * what it drops so that positions stay absolute. A condition variable wakes WaitFor callers on
 * every append, and a listener sees each event after the lock is released. DescribeSimEvent turns
 * an event into one line, reading the EDID for monitor creation.
 */
#include "platform/iddcx/sim_event_log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/printf_format.h"
#include "platform/iddcx/sim_edid_reader.h"

namespace quillspring::iddsim {

const char* SimEventKindName(SimEventKind kind) {
    switch (kind) {
    case SimEventKind::DriverEntry:
        return "DriverEntry";
    case SimEventKind::DeviceAdd:
        return "DeviceAdd";
    case SimEventKind::D0Entry:
        return "D0Entry";
    case SimEventKind::AdapterInitAsync:
        return "AdapterInitAsync";
    case SimEventKind::AdapterInitFinished:
        return "AdapterInitFinished";
    case SimEventKind::MonitorCreate:
        return "MonitorCreate";
    case SimEventKind::MonitorArrival:
        return "MonitorArrival";
    case SimEventKind::ParseMonitorDescription:
        return "ParseMonitorDescription";
    case SimEventKind::QueryTargetModes:
        return "QueryTargetModes";
    case SimEventKind::CommitModes:
        return "CommitModes";
    case SimEventKind::SwapChainAssigned:
        return "SwapChainAssigned";
    case SimEventKind::SwapChainUnassigned:
        return "SwapChainUnassigned";
    case SimEventKind::SwapChainDeleted:
        return "SwapChainDeleted";
    case SimEventKind::MonitorDeparture:
        return "MonitorDeparture";
    case SimEventKind::ObjectCleanup:
        return "ObjectCleanup";
    case SimEventKind::FrameworkCall:
        return "FrameworkCall";
    case SimEventKind::RequestCompleted:
        return "RequestCompleted";
    }
    return "?";
}

// The listener is copied under the lock and called after unlocking, so it may call back into this
// non-recursive log without deadlocking. Waiters are woken before it runs.
void SimEventLog::Append(SimEvent event) {
    std::function<void(const SimEvent&)> listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        // With the default keep_ of SIZE_MAX, nothing is ever dropped.
        for (; events_.size() > keep_; ++dropped_) events_.pop_front();
        listener = listener_;
    }
    changed_.notify_all();
    if (listener) listener(event);
}

std::vector<SimEvent> SimEventLog::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {events_.begin(), events_.end()};
}

std::vector<SimEvent> SimEventLog::OfKind(SimEventKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SimEvent> out;
    for (const SimEvent& e : events_) {
        if (e.kind == kind) out.push_back(e);
    }
    return out;
}

size_t SimEventLog::Count(SimEventKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(),
                                             [&](const SimEvent& e) { return e.kind == kind; }));
}

size_t SimEventLog::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts dropped events too. For example, keeping 2 of 5 appended events gives 3 + 2 = 5.
    return dropped_ + events_.size();
}

void SimEventLog::KeepNewest(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 is raised to 1.
    keep_ = std::max<size_t>(count, 1);
    for (; events_.size() > keep_; ++dropped_) events_.pop_front();
}

std::optional<SimEvent> SimEventLog::WaitFor(const std::function<bool(const SimEvent&)>& predicate,
                                             std::chrono::milliseconds timeout, size_t from) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<SimEvent> found;
    changed_.wait_for(lock, timeout, [&] {
        // Maps the absolute position to a deque index. For example, from 10 with 7 dropped starts
        // at index 3, and a position already dropped starts at 0. The predicate runs under the
        // lock, an event already present returns at once, and a timeout returns nothing.
        for (size_t i = std::max(from, dropped_) - dropped_; i < events_.size(); ++i) {
            if (predicate(events_[i])) {
                found = events_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<SimEvent> SimEventLog::WaitFor(SimEventKind kind, std::chrono::milliseconds timeout,
                                             size_t from) const {
    return WaitFor([kind](const SimEvent& e) { return e.kind == kind; }, timeout, from);
}

void SimEventLog::SetListener(std::function<void(const SimEvent&)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

// Prints data1 as eight hex digits, then the first two data4 bytes after a dash and the last six
// after another; the 38 characters and terminator fit in 40.
std::string FormatGuid(const Guid& guid) {
    char text[40];
    const auto& d = guid.data4;
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), guid.data2, guid.data3, d[0], d[1], d[2], d[3],
                  d[4], d[5], d[6], d[7]);
    return text;
}

namespace {

std::string Printf(const char* format, ...) QS_PRINTF_FORMAT(1, 2);
// Output longer than the 512-byte buffer is truncated.
std::string Printf(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string ModeText(const SimMode& m) {
    return Printf("%ux%u@%u", m.width, m.height, m.refreshHz);
}

} // namespace

std::string DescribeSimEvent(const SimEvent& e) {
    const unsigned status = static_cast<unsigned>(e.status);
    const unsigned long long object = static_cast<unsigned long long>(e.object);
    switch (e.kind) {
    case SimEventKind::DriverEntry:
        return Printf("driver loaded (DriverEntry -> 0x%08X)", status);
    case SimEventKind::DeviceAdd:
        return Printf("device added (EvtDeviceAdd -> 0x%08X, %u display callbacks) %s", status,
                      e.count, e.detail.c_str());
    case SimEventKind::D0Entry:
        return Printf("device entered D0 from %s (-> 0x%08X)", e.detail.c_str(), status);
    case SimEventKind::AdapterInitAsync:
        return Printf("adapter init requested (-> 0x%08X, up to %u monitors) %s", status, e.count,
                      e.detail.c_str());
    case SimEventKind::AdapterInitFinished:
        return Printf("adapter init finished with 0x%08X", status);
    case SimEventKind::MonitorCreate: {
        std::string text = Printf("monitor 0x%llx created (-> 0x%08X): connector %u, container %s",
                                  object, status, e.connector, FormatGuid(e.containerId).c_str());
        // Reads the copied monitor description the way Windows reads an EDID, and falls back to
        // its byte count when it is not a valid base block.
        if (const std::optional<EdidSummary> edid = SummariseEdid(e.edid)) {
            text += Printf(", EDID %s serial %08x \"%s\" preferred %s", edid->hardwareId.c_str(),
                           edid->serial, edid->name.c_str(), ModeText(edid->preferred).c_str());
        } else {
            text += Printf(", %u description bytes Windows cannot read",
                           static_cast<unsigned>(e.edid.size()));
        }
        return text;
    }
    case SimEventKind::MonitorArrival:
        // The target id (carried in count) is shown only for success or informational statuses;
        // the temporary string lives until the end of the whole call.
        return Printf("monitor 0x%llx arrival -> 0x%08X%s", object, status,
                      e.status >= 0 ? Printf(" (target %u)", e.count).c_str() : "");
    case SimEventKind::ParseMonitorDescription:
        return Printf("monitor description parsed -> 0x%08X: %u modes, preferred %s", status,
                      e.count, ModeText(e.mode).c_str());
    case SimEventKind::QueryTargetModes:
        return Printf("monitor 0x%llx target modes -> 0x%08X: %u modes", object, status, e.count);
    case SimEventKind::CommitModes:
        return Printf("monitor 0x%llx mode committed: %s (%u paths, -> 0x%08X)", object,
                      ModeText(e.mode).c_str(), e.count, status);
    case SimEventKind::SwapChainAssigned:
        return Printf("monitor 0x%llx swap chain 0x%llx assigned (-> 0x%08X)", object,
                      static_cast<unsigned long long>(e.swapChain), status);
    case SimEventKind::SwapChainUnassigned:
        return Printf("monitor 0x%llx swap chain unassigned (-> 0x%08X)", object, status);
    case SimEventKind::SwapChainDeleted:
        return Printf("swap chain 0x%llx deleted by the %s", object, e.detail.c_str());
    case SimEventKind::MonitorDeparture:
        return Printf("monitor 0x%llx departed (-> 0x%08X)", object, status);
    case SimEventKind::ObjectCleanup:
        return Printf("%s 0x%llx cleaned up", e.detail.c_str(), object);
    case SimEventKind::FrameworkCall:
        return Printf("%s -> 0x%08X", e.detail.c_str(), status);
    case SimEventKind::RequestCompleted:
        return Printf("request 0x%llx (%s) completed with 0x%08X, %u bytes", object,
                      e.detail.c_str(), status, e.count);
    }
    // Reached only for values outside the enumeration, which get "?".
    return SimEventKindName(e.kind);
}

} // namespace quillspring::iddsim
