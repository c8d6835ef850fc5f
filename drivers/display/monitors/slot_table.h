// The bookkeeping of the adapter's eight display slots, without threads, locks or framework calls.
//
// A slot goes Free -> Awaiting (a connection took it; its arrival deadline runs) -> Creating (the
// slot worker is creating and announcing its monitor) -> Plugged (monitor live), and back to Free
// when its connection ends or its monitor cannot be made. An orientation flip takes a plugged
// slot through Recycling (the worker replaces its monitor) back to Plugged.
//
// The adapter holds its device lock around every call and does the framework and socket work the
// answers ask for. Work queued for the slot worker names the connection that queued it, so work
// left over from a connection that has gone never touches the connection that took the slot next.
// A ClientMode that arrives while the worker is creating or replacing a monitor is kept and applied
// when the worker is done, so the newest request always wins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/guid.h"
#include "drivers/display/monitors/display_mode.h"
#include "drivers/display/monitors/edid.h"

namespace quillspring {

// Names one accepted connection for the lifetime of the adapter; 0 is no connection.
using ConnectionId = uint64_t;

enum class SlotPhase : uint8_t { Free, Awaiting, Creating, Plugged, Recycling };

struct DisplaySlot {
    SlotPhase phase = SlotPhase::Free;
    ConnectionId connection = 0;
    Guid containerId;
    uint64_t arrivalDeadline = 0;
    // While awaiting: the ClientMode received, 0x0@0 when none came. Once a monitor exists: the
    // mode the device wants the monitor at (its latest ClientMode).
    DisplayMode desired;
    // A ClientMode that came while the worker was creating or replacing the monitor.
    std::optional<DisplayMode> lateMode;
    Edid edid{};
    bool edidValid = false;

    bool Used() const { return phase != SlotPhase::Free; }
};

struct SlotWorkItem {
    uint32_t slot = 0;
    ConnectionId connection = 0;

    friend bool operator==(const SlotWorkItem&, const SlotWorkItem&) = default;
};

struct SlotWork {
    std::vector<SlotWorkItem> departures;
    std::vector<SlotWorkItem> arrivals;
    std::vector<SlotWorkItem> recycles;
};

enum class ClientModeOutcome {
    Ignored,          // not this connection's slot (any more)
    StoredForArrival, // awaiting; an arrival was already queued
    ArrivalQueued,    // awaiting; wake the worker
    Deferred,         // the worker is busy with the monitor; applied when it is done
    DesiredChanged,   // same orientation (or a re-cycle is already queued)
    RecycleQueued,    // orientation flip; wake the worker
};

struct PlugInPlan {
    DisplayMode mode; // as received; 0x0@0 after the deadline
    uint32_t serial = 0;
    Edid edid{};
    Guid containerId;
};

// What the worker learns when the monitor it created is live.
struct MonitorReady {
    DisplayMode desired;        // the monitor context's desired mode from now on
    bool recycleQueued = false; // a late ClientMode flipped the orientation
};

struct RecycleDecision {
    enum class Kind { NotLive, Idempotent, Replace };
    Kind kind = Kind::NotLive;
    // NotLive: what the slot has.
    bool used = false, hasConnection = false, hasMonitor = false;
    DisplayMode desired;
    uint32_t committedWidth = 0, committedHeight = 0;
    // Replace: the new monitor's EDID.
    uint32_t serial = 0;
    Edid edid{};
    Guid containerId;
};

class SlotTable {
public:
    static constexpr uint32_t kSlotCount = 8;
    static constexpr uint64_t kArrivalWaitMs = 2000;

    void AssignContainerIds();
    const DisplaySlot& Slot(uint32_t index) const { return slots_[index]; }
    uint32_t ActiveCount() const;

    // Takes the lowest free slot for a new connection.
    std::optional<uint32_t> Connect(ConnectionId connection, uint64_t now);
    ClientModeOutcome OnClientMode(uint32_t slot, ConnectionId connection, const DisplayMode& mode);
    void QueueDeparture(uint32_t slot, ConnectionId connection);

    // How long the worker may sleep: until the earliest arrival deadline, nothing when no slot
    // awaits its mode.
    std::optional<uint64_t> WaitMs(uint64_t now) const;
    // Takes the queued work, adding an arrival for every slot whose deadline has passed.
    SlotWork TakeWork(uint64_t now);

    // Awaiting -> Creating, with the EDID built for the slot's desired mode.
    std::optional<PlugInPlan> BeginPlugIn(const SlotWorkItem& item);
    // Creating or Recycling -> Plugged.
    MonitorReady MonitorLive(uint32_t slot);
    // Plugged -> Recycling when the slot's orientation must change.
    RecycleDecision BeginRecycle(const SlotWorkItem& item, uint32_t committedWidth,
                                 uint32_t committedHeight);
    // The monitor could not be made: the slot is free again. Returns its connection.
    ConnectionId Release(uint32_t slot);
    // The connection ended: frees its slot when it still holds it. Returns the phase the slot
    // had, nothing when the departure is stale.
    std::optional<SlotPhase> Unplug(const SlotWorkItem& item);
    // Frees every slot (adapter teardown); returns those that were used.
    std::vector<uint32_t> ReleaseAll();

private:
    static bool AppendOnce(std::vector<SlotWorkItem>& list, const SlotWorkItem& item);
    void BuildSlotEdid(uint32_t slot, const DisplayMode& mode, uint32_t& serial);

    std::array<DisplaySlot, kSlotCount> slots_{};
    SlotWork queued_;
};

} // namespace quillspring
