/*
 * Tests the simulator's driver-free core: the object table's deletion order, typed contexts and
 * recorded violations; the event log's trimming, waits across threads and listener; the work
 * queue's ordering, delayed tasks and shutdown; and the EDID summary. Each test makes its own
 * instance and checks it only through public calls, counting the violations the table records
 * rather than expecting a bad call to stop the test. The two keys are shared but never written.
 */
#include <atomic>
#include <future>
#include <gtest/gtest.h>

#include "platform/iddcx/sim_edid_reader.h"
#include "platform/iddcx/sim_event_log.h"
#include "platform/iddcx/sim_object_table.h"
#include "platform/iddcx/sim_work_queue.h"

namespace quillspring::iddsim {
namespace {

using namespace std::chrono_literals;

struct ContextType {
    int value;
};
// Context keys are compared by address, not value: both are zero, yet &kOtherKey finds no context
// made under &kContextKey.
const char kContextKey = 0;
const char kOtherKey = 0;

TEST(ObjectTable, DeletingRunsEachCleanupOnceChildrenFirst) {
    ObjectTable table;
    std::vector<ObjectId> cleaned;
    auto spec = [&](ObjectKind kind, ObjectId parent) {
        ObjectSpec s;
        s.kind = kind;
        s.parent = parent;
        s.cleanup = [&cleaned](ObjectId id) { cleaned.push_back(id); };
        return s;
    };
    // Parent 0 makes the device a root; the tree is device, adapter, two monitors, and a swap
    // chain under monitorA.
    const ObjectId device = table.Create(spec(ObjectKind::Device, 0));
    const ObjectId adapter = table.Create(spec(ObjectKind::Adapter, device));
    const ObjectId monitorA = table.Create(spec(ObjectKind::Monitor, adapter));
    const ObjectId swapChain = table.Create(spec(ObjectKind::SwapChain, monitorA));
    const ObjectId monitorB = table.Create(spec(ObjectKind::Monitor, adapter));

    // Deleting monitorA cleans its swap chain first, then itself; deleting the device then cleans
    // what is left, monitorB before adapter before device.
    ASSERT_TRUE(table.Delete(monitorA));
    EXPECT_EQ(cleaned, (std::vector<ObjectId>{swapChain, monitorA}));
    ASSERT_TRUE(table.Delete(device));
    EXPECT_EQ(cleaned, (std::vector<ObjectId>{swapChain, monitorA, monitorB, adapter, device}));
    EXPECT_TRUE(table.Violations().empty());

    // Both calls below are violations: the device is already gone, and monitorB went with it, so
    // the second message holds the name passed to Check followed by the kind.
    EXPECT_FALSE(table.Delete(device));
    EXPECT_FALSE(table.Check(monitorB, ObjectKind::Monitor, "IddCxMonitorArrival"));
    ASSERT_EQ(table.Violations().size(), 2u);
    EXPECT_NE(table.Violations()[1].find("IddCxMonitorArrival: monitor"), std::string::npos);
    EXPECT_EQ(cleaned.size(), 5u) << "nothing is cleaned twice";
}

TEST(ObjectTable, ContextsAreZeroedTypedAndReadableDuringTheirCleanup) {
    ObjectTable table;
    int seenInCleanup = -1;
    ObjectSpec s;
    s.kind = ObjectKind::Monitor;
    s.contextKey = &kContextKey;
    s.contextSize = sizeof(ContextType);
    s.cleanup = [&](ObjectId id) {
        seenInCleanup =
            static_cast<ContextType*>(table.Context(id, &kContextKey, "cleanup"))->value;
    };
    // The context is made with the object and zeroed, so value reads 0 before the test writes 42.
    const ObjectId monitor = table.Create(s);
    auto* context = static_cast<ContextType*>(table.Context(monitor, &kContextKey, "test"));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->value, 0);
    context->value = 42;

    EXPECT_EQ(table.Context(monitor, &kOtherKey, "WdfObjectGet"), nullptr);
    EXPECT_EQ(table.Violations().size(), 1u) << "a wrong context type is a driver bug";

    // The cleanup reads 42 through Context, so the context is still readable during its cleanup;
    // once Delete returns it is gone, and asking for it is the second violation.
    table.Delete(monitor);
    EXPECT_EQ(seenInCleanup, 42);
    EXPECT_EQ(table.Context(monitor, &kContextKey, "late"), nullptr);
    EXPECT_EQ(table.Violations().size(), 2u);
}

TEST(ObjectTable, CheckNamesAWrongKindOfHandle) {
    ObjectTable table;
    // Aggregate order of ObjectSpec: kind, parent, contextKey, contextSize, cleanup; this adapter
    // has no context and no cleanup.
    const ObjectId adapter = table.Create({ObjectKind::Adapter, 0, nullptr, 0, nullptr});
    EXPECT_TRUE(table.Check(adapter, ObjectKind::Adapter, "IddCxMonitorCreate"));
    EXPECT_FALSE(table.Check(adapter, ObjectKind::Monitor, "IddCxMonitorDeparture"));
    EXPECT_FALSE(table.Check(0x99, ObjectKind::Monitor, "IddCxMonitorDeparture"));
    ASSERT_EQ(table.Violations().size(), 2u);
    EXPECT_NE(table.Violations()[0].find("is a adapter, not a monitor"), std::string::npos);
}

// A runner's table stays bounded over any number of sessions: an old deleted handle becomes
// unknown (still a violation), a recent one is still named as deleted, and a parent that outlived
// many children holds none of them.
TEST(ObjectTable, RemembersOnlyTheYoungestDeletedObjects) {
    ObjectTable table;
    int parentCleanups = 0;
    ObjectSpec parentSpec{ObjectKind::Adapter, 0, nullptr, 0, [&](ObjectId) { ++parentCleanups; }};
    const ObjectId adapter = table.Create(std::move(parentSpec));
    std::vector<ObjectId> monitors;
    int childCleanups = 0;
    // kRemembered + 2 monitors are each created and deleted at once, so the first falls outside
    // the youngest kRemembered deleted objects while the last stays inside.
    for (size_t i = 0; i < ObjectTable::kRemembered + 2; ++i) {
        monitors.push_back(table.Create(
            {ObjectKind::Monitor, adapter, nullptr, 0, [&](ObjectId) { ++childCleanups; }}));
        ASSERT_TRUE(table.Delete(monitors.back()));
    }
    EXPECT_TRUE(table.Violations().empty());

    EXPECT_FALSE(table.Check(monitors.front(), ObjectKind::Monitor, "IddCxMonitorDeparture"));
    EXPECT_FALSE(table.Check(monitors.back(), ObjectKind::Monitor, "IddCxMonitorDeparture"));
    ASSERT_EQ(table.Violations().size(), 2u);
    EXPECT_NE(table.Violations()[0].find("unknown handle"), std::string::npos)
        << table.Violations()[0];
    EXPECT_NE(table.Violations()[1].find("was deleted"), std::string::npos)
        << table.Violations()[1];

    // The adapter's own cleanup runs once, and deleting it cleans none of the monitors again.
    ASSERT_TRUE(table.Delete(adapter));
    EXPECT_EQ(parentCleanups, 1);
    EXPECT_EQ(childCleanups, static_cast<int>(monitors.size())) << "no child is cleaned twice";
}

// Keeping only the newest events drops the oldest but keeps every position: Size and `from` still
// count every event appended.
TEST(SimEventLog, KeepsOnlyTheNewestWhenToldButCountsEveryPosition) {
    SimEventLog log;
    // With room for 3 and ten appends at positions 0 to 9, where object equals position, events 7,
    // 8 and 9 remain.
    log.KeepNewest(3);
    for (uint64_t i = 0; i < 10; ++i) {
        SimEvent e;
        e.kind = i % 2 == 0 ? SimEventKind::MonitorArrival : SimEventKind::MonitorDeparture;
        e.object = i;
        log.Append(e);
    }
    EXPECT_EQ(log.Size(), 10u);
    const std::vector<SimEvent> kept = log.Snapshot();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept.front().object, 7u);
    EXPECT_EQ(kept.back().object, 9u);
    // Among the kept events, 7 is odd and so a departure; the first arrival found is 8.
    EXPECT_EQ(log.WaitFor(SimEventKind::MonitorArrival, 0ms)->object, 8u) << "the oldest kept";
    EXPECT_EQ(log.WaitFor(SimEventKind::MonitorDeparture, 0ms, 8)->object, 9u);
    // From position 9 only event 9 is left, a departure, so no arrival is found; Count below sees
    // departures 7 and 9 only, not all five appended.
    EXPECT_FALSE(log.WaitFor(SimEventKind::MonitorArrival, 0ms, 9));
    EXPECT_EQ(log.Count(SimEventKind::MonitorDeparture), 2u);
}

TEST(SimEventLog, WaitForFindsEventsAppendedByOtherThreads) {
    SimEventLog log;
    std::vector<std::string> heard;
    // The listener runs for each Append, including the one on the other thread; heard is read only
    // after join.
    log.SetListener([&](const SimEvent& e) { heard.push_back(SimEventKindName(e.kind)); });
    SimEvent entry;
    entry.kind = SimEventKind::DriverEntry;
    log.Append(entry);
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        SimEvent e;
        e.kind = SimEventKind::MonitorArrival;
        e.object = 7;
        log.Append(e);
    });
    const std::optional<SimEvent> arrival = log.WaitFor(SimEventKind::MonitorArrival, 5s);
    later.join();
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->object, 7u);
    // Positions 0 and 1 are taken, so searching from 2 finds nothing.
    EXPECT_FALSE(log.WaitFor(SimEventKind::MonitorArrival, 0ms, 2)) << "only events from `from` on";
    EXPECT_EQ(log.Count(SimEventKind::DriverEntry), 1u);
    EXPECT_EQ(heard, (std::vector<std::string>{"DriverEntry", "MonitorArrival"}));
}

TEST(SimWorkQueue, RunsTasksInOrderAndDelayedOnesLater) {
    SimWorkQueue queue;
    std::vector<int> order;
    // Posted first but not due while the test runs (a short delay would make this depend on how
    // quickly a busy machine gets to the next lines); destruction drops it.
    queue.PostAfter(1h, [&] { order.push_back(4); });
    queue.Post([&] { order.push_back(1); });
    queue.Post([&] {
        EXPECT_TRUE(queue.OnQueueThread());
        order.push_back(2);
    });
    // WaitIdle returns once tasks 1 and 2 have run, without waiting for the task due in an hour.
    queue.WaitIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2})) << "the delayed task is not due yet";
    std::promise<void> done;
    // A promise lets the test wait for the 30 ms task without sleeping a fixed time, failing after
    // 5 s.
    queue.PostAfter(30ms, [&] {
        order.push_back(3);
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(queue.OnQueueThread());
}

TEST(SimWorkQueue, DestructionDropsTasksNotYetDue) {
    std::atomic<bool> ran{false};
    {
        SimWorkQueue queue;
        queue.PostAfter(std::chrono::hours(1), [&] { ran = true; });
    }
    EXPECT_FALSE(ran);
}

TEST(SummariseEdid, ReadsTheIdsNameAndPreferredTiming) {
    // A base block with manufacturer DEL, product 0xA0B1, serial 0x01020304, name "U2720Q" and a
    // 1920x1080 timing with 280/45 blanking at 148.5 MHz (60 Hz).
    std::vector<uint8_t> e(128, 0);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::copy(header, header + 8, e.begin());
    e[8] = 0x10;
    e[9] = 0xAC;
    // Product 0xA0B1 is stored low byte first, 0xB1 then 0xA0; the serial at 12 to 15 likewise
    // puts 0x04 first.
    e[10] = 0xB1;
    e[11] = 0xA0;
    e[12] = 0x04;
    e[13] = 0x03;
    e[14] = 0x02;
    e[15] = 0x01;
    const uint8_t timing[8] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40};
    // The detailed timing goes at offset 54; the expected 60 Hz is 148,500,000 Hz over (1920 +
    // 280) × (1080 + 45) = 2,475,000 pixels a frame.
    std::copy(timing, timing + 8, e.begin() + 54);
    const uint8_t name[] = {0,   0,   0,    0xFC, 0,   'U', '2', '7', '2',
                            '0', 'Q', 0x0A, ' ',  ' ', ' ', ' ', ' ', ' '};
    // The name descriptor at offset 90 ends at the 0x0A, and the expected name drops the spaces
    // after it.
    std::copy(name, name + 18, e.begin() + 90);
    // Sets the last byte so all 128 sum to 0 mod 256: if the first 127 summed to 499, then 499 %
    // 256 = 243 and e[127] = 13, making 512.
    unsigned sum = 0;
    for (size_t i = 0; i < 127; ++i) sum += e[i];
    e[127] = static_cast<uint8_t>((256 - sum % 256) % 256);

    const std::optional<EdidSummary> s = SummariseEdid(e);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hardwareId, "DELA0B1");
    EXPECT_EQ(s->serial, 0x01020304u);
    EXPECT_EQ(s->name, "U2720Q");
    EXPECT_EQ(s->preferred, (SimMode{1920, 1080, 60}));

    // Flipping one bit of the checksum byte breaks the sum, and a 100-byte span is shorter than a
    // 128-byte block; both give no summary.
    e[127] ^= 1;
    EXPECT_FALSE(SummariseEdid(e));
    EXPECT_FALSE(SummariseEdid(std::span<const uint8_t>(e.data(), 100)));
}

} // namespace
} // namespace quillspring::iddsim
