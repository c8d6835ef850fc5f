/*
 * Keeps a fixed array of eight display slots and the work queued for the slot worker, moving each
 * slot through the phases `Free`, `Awaiting`, `Creating`, `Plugged` and `Recycling`. Connect and
 * OnClientMode add arrivals and recycles to the queue, and QueueDeparture adds departures.
 * TakeWork hands the queue over and adds arrivals whose deadlines have passed. The worker then
 * calls BeginPlugIn, BeginRecycle, Unplug, MonitorLive or Release for each item. Each work item
 * names its connection, and each step checks that name against the slot, so stale items return
 * nothing or NotLive.
 */
#include "drivers/display/monitors/slot_table.h"

#include <algorithm>
#include <cassert>

#include "common/container_id_family.h"

namespace quillspring {

// Container ids belong to slot indexes. Connect and Release keep them, so a reused slot keeps
// reporting its container id.
void SlotTable::AssignContainerIds() {
    for (uint32_t n = 0; n < kSlotCount; ++n)
        slots_[n].containerId = VirtualContainerIdFamily::Member(n);
}

uint32_t SlotTable::ActiveCount() const {
    return static_cast<uint32_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const DisplaySlot& s) { return s.Used(); }));
}

// The scan starts at index 0, so the lowest free slot is taken. The slot is reset fully except for
// its container id. For example, with now = 1,000,000 the deadline becomes 1,002,000. When all
// eight slots are used, no slot is returned.
std::optional<uint32_t> SlotTable::Connect(ConnectionId connection, uint64_t now) {
    assert(connection != 0);
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        DisplaySlot& s = slots_[i];
        if (s.Used()) continue;
        const Guid containerId = s.containerId;
        s = DisplaySlot{};
        s.containerId = containerId;
        s.phase = SlotPhase::Awaiting;
        s.connection = connection;
        s.arrivalDeadline = now + kArrivalWaitMs;
        return i;
    }
    return std::nullopt;
}

// Returns Ignored when the slot is free or held by another connection. While `Awaiting`, each mode
// overwrites `desired` and only the first queues an arrival. While `Creating` or `Recycling`, the
// newest mode overwrites `lateMode`. While `Plugged`, only an orientation flip queues a recycle,
// and only once.
ClientModeOutcome SlotTable::OnClientMode(uint32_t slot, ConnectionId connection,
                                          const DisplayMode& mode) {
    DisplaySlot& s = slots_[slot];
    if (!s.Used() || s.connection != connection) return ClientModeOutcome::Ignored;
    switch (s.phase) {
    case SlotPhase::Awaiting:
        s.desired = mode;
        return AppendOnce(queued_.arrivals, {slot, connection})
                   ? ClientModeOutcome::ArrivalQueued
                   : ClientModeOutcome::StoredForArrival;
    case SlotPhase::Creating:
    case SlotPhase::Recycling:
        s.lateMode = mode;
        return ClientModeOutcome::Deferred;
    case SlotPhase::Plugged: {
        // The flip is measured against the previous desired mode, not the committed one. So a flip
        // followed by a flip back gives DesiredChanged, with the recycle still queued for
        // BeginRecycle to judge.
        const bool flipped = IsPortrait(mode) != IsPortrait(s.desired);
        s.desired = mode;
        if (flipped && AppendOnce(queued_.recycles, {slot, connection})) {
            return ClientModeOutcome::RecycleQueued;
        }
        return ClientModeOutcome::DesiredChanged;
    }
    case SlotPhase::Free:
        break;
    }
    return ClientModeOutcome::Ignored;
}

// Departures are not de-duplicated, since both threads of a connection may queue one. Unplug drops
// the second as stale.
void SlotTable::QueueDeparture(uint32_t slot, ConnectionId connection) {
    queued_.departures.push_back({slot, connection});
}

// Only slots in `Awaiting` count, and a passed deadline counts as 0. For example, a deadline of
// 1,002,000 at now = 1,000,500 leaves 1500. The `value_or` lets the first slot set the minimum.
std::optional<uint64_t> SlotTable::WaitMs(uint64_t now) const {
    std::optional<uint64_t> wait;
    for (const DisplaySlot& s : slots_) {
        if (s.phase != SlotPhase::Awaiting) continue;
        const uint64_t left = s.arrivalDeadline > now ? s.arrivalDeadline - now : 0;
        wait = std::min(wait.value_or(left), left);
    }
    return wait;
}

// A slot stays `Awaiting` until BeginPlugIn runs, so an expired slot is added again by every call
// until then. AppendOnce stops it from being listed twice alongside an arrival that OnClientMode
// already queued.
SlotWork SlotTable::TakeWork(uint64_t now) {
    SlotWork work = std::move(queued_);
    queued_ = SlotWork{};
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        const DisplaySlot& s = slots_[i];
        if (s.phase == SlotPhase::Awaiting && s.arrivalDeadline <= now) {
            AppendOnce(work.arrivals, {i, s.connection});
        }
    }
    return work;
}

// The serial depends on the slot index, width and height but not the refresh rate.
void SlotTable::BuildSlotEdid(uint32_t slot, const DisplayMode& mode, uint32_t& serial) {
    DisplaySlot& s = slots_[slot];
    serial = ComputeEdidSerial(slot, mode.width, mode.height);
    BuildEdid(s.edid, serial, mode.width, mode.height, mode.refreshHz);
    s.edidValid = true;
}

// Returns nothing unless the slot is still awaiting for the same connection. When the deadline
// passed without a ClientMode, `desired` is 0x0@0; the tests expect the EDID built from it to
// parse as 1920x1080@60.
std::optional<PlugInPlan> SlotTable::BeginPlugIn(const SlotWorkItem& item) {
    DisplaySlot& s = slots_[item.slot];
    if (s.phase != SlotPhase::Awaiting || s.connection != item.connection) return std::nullopt;
    s.phase = SlotPhase::Creating;
    PlugInPlan plan;
    plan.mode = s.desired;
    BuildSlotEdid(item.slot, s.desired, plan.serial);
    plan.edid = s.edid;
    plan.containerId = s.containerId;
    return plan;
}

// A late mode is compared with the mode the monitor was built for. A flip queues one recycle, so
// the newest request is still carried out.
MonitorReady SlotTable::MonitorLive(uint32_t slot) {
    DisplaySlot& s = slots_[slot];
    assert(s.phase == SlotPhase::Creating || s.phase == SlotPhase::Recycling);
    s.phase = SlotPhase::Plugged;
    MonitorReady ready;
    if (s.lateMode) {
        const bool flipped = IsPortrait(*s.lateMode) != IsPortrait(s.desired);
        s.desired = *s.lateMode;
        s.lateMode.reset();
        ready.recycleQueued = flipped && AppendOnce(queued_.recycles, {slot, s.connection});
    }
    ready.desired = s.desired;
    return ready;
}

// Returns NotLive for a slot that is not plugged or belongs to another connection. The answer is
// Idempotent when the desired orientation matches the committed one and the stored EDID agrees; a
// missing or unparseable EDID counts as agreeing. Otherwise the slot moves to `Recycling` with a
// freshly built EDID.
RecycleDecision SlotTable::BeginRecycle(const SlotWorkItem& item, uint32_t committedWidth,
                                        uint32_t committedHeight) {
    DisplaySlot& s = slots_[item.slot];
    RecycleDecision d;
    d.desired = s.desired;
    d.committedWidth = committedWidth;
    d.committedHeight = committedHeight;
    if (s.phase != SlotPhase::Plugged || s.connection != item.connection) {
        d.kind = RecycleDecision::Kind::NotLive;
        d.used = s.Used();
        d.hasConnection = s.Used();
        d.hasMonitor = s.phase == SlotPhase::Plugged;
        return d;
    }
    const bool wantPortrait = IsPortrait(s.desired);
    bool edidAgrees = true;
    if (s.edidValid) {
        if (const std::optional<DisplayMode> built = ParseEdid(s.edid)) {
            edidAgrees = IsPortrait(*built) == wantPortrait;
        }
    }
    if (wantPortrait == IsPortrait(committedWidth, committedHeight) && edidAgrees) {
        d.kind = RecycleDecision::Kind::Idempotent;
        return d;
    }
    d.kind = RecycleDecision::Kind::Replace;
    s.phase = SlotPhase::Recycling;
    BuildSlotEdid(item.slot, s.desired, d.serial);
    d.edid = s.edid;
    d.containerId = s.containerId;
    return d;
}

// Clears everything except the container id, `lateMode` included. Queued items of the old
// connection stay in the queue, but the connection checks refuse them later.
ConnectionId SlotTable::Release(uint32_t slot) {
    DisplaySlot& s = slots_[slot];
    const ConnectionId connection = s.connection;
    const Guid containerId = s.containerId;
    s = DisplaySlot{};
    s.containerId = containerId;
    return connection;
}

// A departure is stale when the slot is free or has been taken again by another connection.
std::optional<SlotPhase> SlotTable::Unplug(const SlotWorkItem& item) {
    DisplaySlot& s = slots_[item.slot];
    if (!s.Used() || s.connection != item.connection) return std::nullopt;
    const SlotPhase phase = s.phase;
    Release(item.slot);
    return phase;
}

// The queued work is dropped too, since every connection it names is gone.
std::vector<uint32_t> SlotTable::ReleaseAll() {
    std::vector<uint32_t> released;
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        if (!slots_[i].Used()) continue;
        Release(i);
        released.push_back(i);
    }
    queued_ = SlotWork{};
    return released;
}

bool SlotTable::AppendOnce(std::vector<SlotWorkItem>& list, const SlotWorkItem& item) {
    if (std::find(list.begin(), list.end(), item) != list.end()) return false;
    list.push_back(item);
    return true;
}

} // namespace quillspring
