/*
 * Drives SlotTable directly, with a fixed clock value `now`, through the steps the slot worker
 * would take. The tests cover slot choice, arrival deadlines, orientation recycles, modes that
 * arrive late, failed monitors, stale work and teardown. Each test checks the outcomes returned
 * and the slot's phase, connection, container id and EDID afterwards.
 */
#include "drivers/display/monitors/slot_table.h"

#include <gtest/gtest.h>

#include "common/container_id_family.h"

namespace quillspring {
namespace {

using Kind = RecycleDecision::Kind;

class SlotTableTest : public testing::Test {
protected:
    // Container ids are assigned up front, so reused slots can be checked against
    // `VirtualContainerIdFamily::Member`.
    SlotTableTest() { table.AssignContainerIds(); }

    // Connects, sends a ClientMode and runs the plug-in as the worker would.
    uint32_t Plug(ConnectionId c, DisplayMode mode) {
        // Connect, OnClientMode, TakeWork, BeginPlugIn and then MonitorLive leave the slot
        // `Plugged`, with its EDID built for `mode`.
        const uint32_t slot = *table.Connect(c, now);
        EXPECT_EQ(table.OnClientMode(slot, c, mode), ClientModeOutcome::ArrivalQueued);
        const SlotWork work = table.TakeWork(now);
        EXPECT_EQ(work.arrivals, (std::vector<SlotWorkItem>{{slot, c}}));
        EXPECT_TRUE(table.BeginPlugIn({slot, c}));
        table.MonitorLive(slot);
        return slot;
    }

    SlotTable table;
    uint64_t now = 1'000'000;
};

TEST_F(SlotTableTest, ConnectionsTakeTheLowestFreeSlotAndTheNinthGetsNone) {
    // Connection c gets slot c-1, so slot 3 belongs to connection 4, which is why the unplug below
    // names {3, 4}.
    for (ConnectionId c = 1; c <= 8; ++c) EXPECT_EQ(table.Connect(c, now), c - 1);
    EXPECT_EQ(table.ActiveCount(), 8u);
    EXPECT_EQ(table.Connect(9, now), std::nullopt);

    ASSERT_EQ(table.Unplug({3, 4}), SlotPhase::Awaiting);
    EXPECT_EQ(table.ActiveCount(), 7u);
    EXPECT_EQ(table.Connect(10, now), 3u);
    EXPECT_EQ(table.Slot(3).containerId, VirtualContainerIdFamily::Member(3))
        << "a reused slot keeps its container id";
    EXPECT_EQ(table.Slot(3).connection, 10u);
}

TEST_F(SlotTableTest, AClientModeWithinTheWindowPlugsInAtThatMode) {
    const uint32_t slot = *table.Connect(7, now);
    // The deadline is now+2000, so 500 ms later 1500 ms are left.
    EXPECT_EQ(table.WaitMs(now + 500), 1500u);
    EXPECT_EQ(table.OnClientMode(slot, 7, {2400, 1080, 120}), ClientModeOutcome::ArrivalQueued);
    EXPECT_EQ(table.OnClientMode(slot, 7, {2340, 1080, 120}), ClientModeOutcome::StoredForArrival)
        << "one arrival per slot, the newest mode wins";

    const SlotWork work = table.TakeWork(now + 600);
    ASSERT_EQ(work.arrivals, (std::vector<SlotWorkItem>{{slot, 7}}));
    const std::optional<PlugInPlan> plan = table.BeginPlugIn(work.arrivals[0]);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->mode, (DisplayMode{2340, 1080, 120}));
    EXPECT_EQ(plan->serial, ComputeEdidSerial(slot, 2340, 1080));
    EXPECT_EQ(ParseEdid(plan->edid), (DisplayMode{2340, 1080, 120}));
    EXPECT_EQ(table.Slot(slot).phase, SlotPhase::Creating);
    // The slot is now `Creating`, and no other slot awaits, so the worker has no deadline to wait
    // for.
    EXPECT_EQ(table.WaitMs(now + 600), std::nullopt) << "no deadline once the plug-in started";

    EXPECT_EQ(table.MonitorLive(slot).desired, (DisplayMode{2340, 1080, 120}));
    EXPECT_EQ(table.Slot(slot).phase, SlotPhase::Plugged);
    EXPECT_FALSE(table.BeginPlugIn({slot, 7})) << "an arrival for a plugged slot does nothing";
}

TEST_F(SlotTableTest, WithoutAClientModeTheDeadlinePlugsInTheDefaultMonitor) {
    const uint32_t slot = *table.Connect(7, now);
    // The trace runs as follows. At now, the full 2000 ms are left. At now+1999, nothing has
    // expired yet and 1 ms is left. At now+2500, the deadline has passed, so the wait is 0.
    EXPECT_EQ(table.WaitMs(now), 2000u);
    EXPECT_TRUE(table.TakeWork(now + 1999).arrivals.empty());
    EXPECT_EQ(table.WaitMs(now + 1999), 1u);
    EXPECT_EQ(table.WaitMs(now + 2500), 0u);

    // A deadline equal to the current time counts as expired, because the check is `<=`.
    const SlotWork work = table.TakeWork(now + 2000);
    ASSERT_EQ(work.arrivals, (std::vector<SlotWorkItem>{{slot, 7}}));
    const std::optional<PlugInPlan> plan = table.BeginPlugIn(work.arrivals[0]);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->mode, (DisplayMode{0, 0, 0})) << "the log shows what was received";
    EXPECT_EQ(ParseEdid(plan->edid), (DisplayMode{1920, 1080, 60}));
}

TEST_F(SlotTableTest, TheEarliestDeadlineSetsTheWait) {
    // Slot 0's deadline is now+2000 and slot 1's is now+2700, so at now+100 the wait is 1900. Once
    // slot 0 starts its plug-in, only slot 1 counts, leaving 2600.
    table.Connect(1, now);
    table.Connect(2, now + 700);
    EXPECT_EQ(table.WaitMs(now + 100), 1900u);
    table.OnClientMode(0, 1, {1920, 1080, 60});
    table.BeginPlugIn(table.TakeWork(now + 100).arrivals.at(0));
    EXPECT_EQ(table.WaitMs(now + 100), 2600u);
}

TEST_F(SlotTableTest, OnlyAnOrientationFlipQueuesOneRecycle) {
    const uint32_t slot = Plug(5, {1920, 1080, 60});

    // Both 1920x1080 and 2560x1440 are landscape, so no recycle is queued.
    EXPECT_EQ(table.OnClientMode(slot, 5, {2560, 1440, 60}), ClientModeOutcome::DesiredChanged);
    EXPECT_TRUE(table.TakeWork(now).recycles.empty());

    EXPECT_EQ(table.OnClientMode(slot, 5, {1080, 2400, 60}), ClientModeOutcome::RecycleQueued);
    // 2400x1080 flips back against the desired 1080x2400, but the recycle is already queued, so
    // AppendOnce refuses a second one.
    EXPECT_EQ(table.OnClientMode(slot, 5, {2400, 1080, 60}), ClientModeOutcome::DesiredChanged)
        << "flipping back finds the re-cycle already queued";
    const SlotWork work = table.TakeWork(now);
    ASSERT_EQ(work.recycles, (std::vector<SlotWorkItem>{{slot, 5}}));

    // Flip-and-back before the worker ran: desired, committed and EDID all agree.
    const RecycleDecision d = table.BeginRecycle(work.recycles[0], 1920, 1080);
    // The committed 1920x1080, the desired 2400x1080 and the landscape EDID all agree, so the slot
    // stays `Plugged`.
    EXPECT_EQ(d.kind, Kind::Idempotent);
    EXPECT_EQ(d.desired, (DisplayMode{2400, 1080, 60}));
    EXPECT_EQ(table.Slot(slot).phase, SlotPhase::Plugged);
}

TEST_F(SlotTableTest, ARecycleReplacesTheMonitorWithANewSerialInTheSameSlot) {
    const uint32_t slot = Plug(5, {2400, 1080, 120});
    const Edid before = table.Slot(slot).edid;
    ASSERT_EQ(table.OnClientMode(slot, 5, {1080, 2400, 120}), ClientModeOutcome::RecycleQueued);

    // Committed 2400x1080 is landscape, while desired 1080x2400 is portrait, so the monitor must
    // be replaced.
    const RecycleDecision d = table.BeginRecycle(table.TakeWork(now).recycles.at(0), 2400, 1080);
    ASSERT_EQ(d.kind, Kind::Replace);
    EXPECT_EQ(d.serial, ComputeEdidSerial(slot, 1080, 2400));
    EXPECT_NE(d.serial, ComputeEdidSerial(slot, 2400, 1080));
    EXPECT_EQ(ParseEdid(d.edid), (DisplayMode{1080, 2400, 120}));
    EXPECT_NE(d.edid, before);
    EXPECT_EQ(table.Slot(slot).phase, SlotPhase::Recycling);
    // A slot in `Recycling` is not free, so the next connection skips it and gets the following
    // index.
    EXPECT_EQ(table.Connect(6, now), slot + 1) << "a recycling slot stays taken";

    EXPECT_EQ(table.MonitorLive(slot).desired, (DisplayMode{1080, 2400, 120}));
    EXPECT_EQ(table.Slot(slot).connection, 5u);
    EXPECT_EQ(table.Slot(slot).containerId, VirtualContainerIdFamily::Member(slot));

    // Once Windows committed the portrait mode, the same request again is idempotent.
    EXPECT_EQ(table.OnClientMode(slot, 5, {1080, 2400, 120}), ClientModeOutcome::DesiredChanged);
    // The committed mode, the rebuilt EDID and the desired mode are all portrait now.
    EXPECT_EQ(table.BeginRecycle({slot, 5}, 1080, 2400).kind, Kind::Idempotent);
}

TEST_F(SlotTableTest, ARecycleDecisionWeighsDesiredCommittedAndEdid) {
    struct Case {
        const char* name;
        DisplayMode desired;
        uint32_t committedW, committedH;
        Kind kind;
    };
    // The monitor was built landscape (2400x1080).
    const Case cases[] = {
        {"all landscape", {2400, 1080, 60}, 2400, 1080, Kind::Idempotent},
        {"nothing committed counts as landscape", {2400, 1080, 60}, 0, 0, Kind::Idempotent},
        {"committed portrait, desired landscape", {2400, 1080, 60}, 1080, 2400, Kind::Replace},
        {"desired portrait, nothing committed", {1080, 2400, 60}, 0, 0, Kind::Replace},
        {"committed portrait but the EDID is landscape",
         {1080, 2400, 60},
         1080,
         2400,
         Kind::Replace},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh table with a landscape monitor built at 2400x1080, so only the
        // desired mode and the committed size vary.
        SlotTable t;
        const uint32_t slot = *t.Connect(1, now);
        t.OnClientMode(slot, 1, {2400, 1080, 60});
        t.BeginPlugIn(t.TakeWork(now).arrivals.at(0));
        t.MonitorLive(slot);
        // For the landscape cases this mode equals the current one, so no recycle is queued;
        // BeginRecycle is called directly either way.
        t.OnClientMode(slot, 1, c.desired);
        EXPECT_EQ(t.BeginRecycle({slot, 1}, c.committedW, c.committedH).kind, c.kind) << c.name;
    }
}

TEST_F(SlotTableTest, ARecycleOfASlotThatIsNotLiveIsSkipped) {
    const uint32_t awaiting = *table.Connect(1, now);
    // An awaiting slot is used and held by a connection but has no monitor yet. Slot 5 was never
    // connected, so it stays `Free`.
    RecycleDecision d = table.BeginRecycle({awaiting, 1}, 0, 0);
    EXPECT_EQ(d.kind, Kind::NotLive);
    EXPECT_TRUE(d.used);
    EXPECT_TRUE(d.hasConnection);
    EXPECT_FALSE(d.hasMonitor);

    d = table.BeginRecycle({5, 9}, 0, 0);
    EXPECT_EQ(d.kind, Kind::NotLive);
    EXPECT_FALSE(d.used);
    EXPECT_EQ(table.Slot(5).phase, SlotPhase::Free);
}

// A device whose mode lands while the worker is creating or replacing its monitor.
TEST_F(SlotTableTest, AClientModeDuringPlugInIsAppliedWhenTheMonitorIsLive) {
    const uint32_t slot = *table.Connect(3, now);
    // The deadline passes with no ClientMode, so the plug-in starts at 0x0@0.
    const PlugInPlan plan = *table.BeginPlugIn(table.TakeWork(now + 2000).arrivals.at(0));
    EXPECT_EQ(plan.mode, (DisplayMode{0, 0, 0}));

    EXPECT_EQ(table.OnClientMode(slot, 3, {1080, 2400, 120}), ClientModeOutcome::Deferred);
    // Both modes land in `lateMode`, and the second replaces the first.
    EXPECT_EQ(table.OnClientMode(slot, 3, {1200, 1920, 60}), ClientModeOutcome::Deferred);
    const MonitorReady ready = table.MonitorLive(slot);
    EXPECT_EQ(ready.desired, (DisplayMode{1200, 1920, 60})) << "the newest request wins";
    EXPECT_TRUE(ready.recycleQueued) << "built landscape, wanted portrait";
    EXPECT_EQ(table.TakeWork(now).recycles, (std::vector<SlotWorkItem>{{slot, 3}}));
}

TEST_F(SlotTableTest, ALateModeOfTheSameOrientationOnlyChangesTheDesiredMode) {
    const uint32_t slot = *table.Connect(3, now);
    table.OnClientMode(slot, 3, {2400, 1080, 60});
    table.BeginPlugIn(table.TakeWork(now).arrivals.at(0));
    // 2560x1440 arrives during `Creating` and has the same orientation as 2400x1080, so it only
    // replaces the desired mode.
    table.OnClientMode(slot, 3, {2560, 1440, 144});
    const MonitorReady ready = table.MonitorLive(slot);
    EXPECT_EQ(ready.desired, (DisplayMode{2560, 1440, 144}));
    EXPECT_FALSE(ready.recycleQueued);
    EXPECT_TRUE(table.TakeWork(now).recycles.empty());
}

TEST_F(SlotTableTest, AClientModeDuringARecycleIsAppliedToTheNewMonitor) {
    const uint32_t slot = Plug(4, {2400, 1080, 60});
    // The recycle leaves the slot `Recycling`, with `desired` set to portrait.
    table.OnClientMode(slot, 4, {1080, 2400, 60});
    ASSERT_EQ(table.BeginRecycle(table.TakeWork(now).recycles.at(0), 2400, 1080).kind,
              Kind::Replace);

    // Rotated back while the portrait monitor was being made.
    EXPECT_EQ(table.OnClientMode(slot, 4, {2400, 1080, 60}), ClientModeOutcome::Deferred);
    const MonitorReady ready = table.MonitorLive(slot);
    EXPECT_TRUE(ready.recycleQueued);
    EXPECT_EQ(ready.desired, (DisplayMode{2400, 1080, 60}));
}

TEST_F(SlotTableTest, AFailedMonitorFreesTheSlot) {
    const uint32_t slot = *table.Connect(3, now);
    // The plug-in fails while `Creating`, after a deferred mode arrived. Release hands back
    // connection 3 and leaves nothing of it in the slot.
    table.BeginPlugIn(table.TakeWork(now + 2000).arrivals.at(0));
    table.OnClientMode(slot, 3, {1080, 2400, 60});
    EXPECT_EQ(table.Release(slot), 3u);
    EXPECT_EQ(table.ActiveCount(), 0u);
    EXPECT_FALSE(table.Slot(slot).lateMode) << "nothing of the old connection is left";
    EXPECT_EQ(table.OnClientMode(slot, 3, {1080, 2400, 60}), ClientModeOutcome::Ignored);
    EXPECT_EQ(table.Slot(slot).containerId, VirtualContainerIdFamily::Member(slot));
}

// A connection that ends queues departures from both of its threads; the slot may already belong
// to the next connection when the worker gets to them.
TEST_F(SlotTableTest, StaleWorkNeverTouchesTheNextConnectionInTheSlot) {
    // In order: the old connection queues a recycle and a departure, the first departure frees the
    // slot, and a second departure is queued.
    const uint32_t slot = Plug(1, {1920, 1080, 60});
    table.OnClientMode(slot, 1, {1080, 1920, 60}); // a re-cycle queued by the old connection
    table.QueueDeparture(slot, 1);
    SlotWork work = table.TakeWork(now);
    EXPECT_EQ(table.Unplug(work.departures.at(0)), SlotPhase::Plugged);
    table.QueueDeparture(slot, 1); // the second thread's departure

    // Connection 2 now holds the slot in `Awaiting`, so the old recycle finds it not live.
    EXPECT_EQ(table.Connect(2, now), slot);
    EXPECT_EQ(table.OnClientMode(slot, 1, {800, 600, 60}), ClientModeOutcome::Ignored)
        << "a late ClientMode of the old connection";
    EXPECT_EQ(table.BeginRecycle(work.recycles.at(0), 0, 0).kind, Kind::NotLive);

    work = table.TakeWork(now);
    ASSERT_EQ(work.departures.size(), 1u);
    // The old connection's leftover departure is stale, so connection 2 keeps the slot.
    EXPECT_EQ(table.Unplug(work.departures[0]), std::nullopt);
    EXPECT_EQ(table.Slot(slot).connection, 2u);
    EXPECT_EQ(table.Slot(slot).phase, SlotPhase::Awaiting);
    EXPECT_FALSE(table.BeginPlugIn({slot, 1})) << "nor does an arrival the old one queued";
}

TEST_F(SlotTableTest, ADepartureWhileAwaitingFreesTheSlotWithoutAMonitor) {
    const uint32_t slot = *table.Connect(1, now);
    // This ClientMode queued an arrival, so TakeWork returns it together with the departure.
    table.OnClientMode(slot, 1, {1920, 1080, 60});
    table.QueueDeparture(slot, 1);
    const SlotWork work = table.TakeWork(now);
    EXPECT_EQ(table.Unplug(work.departures.at(0)), SlotPhase::Awaiting);
    // The slot is `Free` after the unplug, so the leftover arrival finds nothing to plug in.
    EXPECT_FALSE(table.BeginPlugIn(work.arrivals.at(0)));
}

TEST_F(SlotTableTest, ReleaseAllFreesEveryUsedSlotAndDropsQueuedWork) {
    // Slots 0, 1 and 2 are taken, then slot 1 is freed. ReleaseAll returns only the used slots, 0
    // and 2, and drops the queued departure.
    Plug(1, {1920, 1080, 60});
    table.Connect(2, now);
    table.Connect(3, now);
    table.Unplug({1, 2});
    table.QueueDeparture(0, 1);
    EXPECT_EQ(table.ReleaseAll(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(table.ActiveCount(), 0u);
    EXPECT_TRUE(table.TakeWork(now).departures.empty());
}

} // namespace
} // namespace quillspring
