/*
 * Exercises the ring against an in-memory fake system: the exact header and slot bytes, index
 * wrap-around and a racing reader, then WintabRing's open, configure, attach and detach rules,
 * including adoption or refusal of a mapping left behind. WintabPenTracker is checked for how
 * pointer samples become pen states and how it closes a stroke. The publish helpers and the
 * session route are driven through whole sessions, checking the header, the pushed slots and the
 * log. Last, the two SDDL templates are compared as text.
 */
#include "host/wintab/wintab_ring.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"
#include "host/wintab/testing/heap_ring_system.h"
#include "host/wintab/wintab_ring_session.h"

namespace quillspring {
namespace {

namespace ring = wintab_ring;

using testing::RingMemory;
using FakeSystem = testing::HeapRingSystem;

// Every field is a function of i, and timeUs is i itself, so a reader holding any slot can rebuild
// what should be there from its time alone.
WintabPenState State(uint64_t i) {
    WintabPenState s{};
    s.timeUs = i;
    s.flags = static_cast<uint32_t>(i % 16);
    s.pointerType = static_cast<uint32_t>(i % 2);
    s.x = static_cast<uint16_t>(i);
    s.y = static_cast<uint16_t>(~i);
    s.pressure = static_cast<uint16_t>(i * 3);
    s.twist = static_cast<uint16_t>(i * 5);
    s.tiltX = static_cast<int16_t>(-static_cast<int64_t>(i % 9000));
    s.tiltY = static_cast<int16_t>(i % 9000);
    return s;
}

bool SameState(const WintabPenState& a, const WintabPenState& b) {
    return a.timeUs == b.timeUs && a.flags == b.flags && a.pointerType == b.pointerType &&
           a.x == b.x && a.y == b.y && a.pressure == b.pressure && a.twist == b.twist &&
           a.tiltX == b.tiltX && a.tiltY == b.tiltY && a.reserved == b.reserved;
}

TEST(WintabRingLayout, FreshHeaderBytes) {
    RingMemory memory;
    // The final check covers every slot as well as the header, so InitRingHeader has to clear the
    // whole view.
    std::fill(memory.words.begin(), memory.words.end(), ~0ull); // leftovers are cleared
    InitRingHeader(memory.View());
    // The header is 40 bytes, little-endian, with the slots right after it; 512 slots of 40 bytes
    // make the ring 40 + 512 × 40 = 20520 bytes, the size the status strings report.
    const uint8_t expected[40] = {
        0x51, 0x53, 0x57, 0x54,             // magic "QSWT"
        1,    0,    0,    0,                // version
        0x00, 0x02, 0,    0,                // slotCount 512
        40,   0,    0,    0,                // slotSize
        0,    0,    0,    0,                // axisMask
        0,    0,    0,    0,                // pressureMax
        1,    0,    0,    0,                // configGeneration
        0,    0,    0,    0,                // active
        0,    0,    0,    0,    0, 0, 0, 0, // writeIndex
    };
    const std::span<uint8_t> view = memory.View();
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), view.begin()));
    EXPECT_TRUE(std::all_of(view.begin() + 40, view.end(), [](uint8_t b) { return b == 0; }));
}

TEST(WintabRingLayout, StateBytesInSlot) {
    RingMemory memory;
    InitRingHeader(memory.View());
    WintabPenState s{};
    s.timeUs = 0x0102030405060708;
    s.flags = 3;
    s.pointerType = 1;
    s.x = 0x1122;
    s.y = 0x3344;
    s.pressure = 0x0FFF;
    s.twist = 9000;
    s.tiltX = -2;
    s.tiltY = 300;
    // The first push lands in slot 0, which starts right after the header at byte 40.
    PushRingState(memory.View(), s);
    const uint8_t expected[40] = {
        2,    0,    0,    0,                            // sequence after one write
        0,    0,    0,    0,                            // reserved
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // timeUs
        3,    0,    0,    0,                            // flags
        1,    0,    0,    0,                            // pointerType
        0x22, 0x11, 0x44, 0x33,                         // x, y
        0xFF, 0x0F, 0x28, 0x23,                         // pressure, twist 9000
        0xFE, 0xFF, 0x2C, 0x01,                         // tiltX -2, tiltY 300
        0,    0,    0,    0,                            // reserved
    };
    const std::span<uint8_t> slot0 = memory.View().subspan(40, 40);
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), slot0.begin()));
    EXPECT_EQ(ReadRingHeader(memory.View()).writeIndex, 1u);
}

TEST(WintabRingLayout, IndexWrapsAfter512) {
    RingMemory memory;
    InitRingHeader(memory.View());
    // 513 pushes: states 0 to 511 fill every slot once, and state 512 lands back in slot 0.
    for (uint64_t i = 0; i < 513; ++i) PushRingState(memory.View(), State(i));
    uint32_t sequence = 0;
    // ReadRingSlot takes the running index, 512 here, and the slot it reads holds state 512, the
    // one that wrapped into slot 0.
    const auto slot0 = ReadRingSlot(memory.View(), 512, &sequence);
    ASSERT_TRUE(slot0.has_value());
    // Each write to a slot adds 2 to its sequence: slot 0 was written by states 0 and 512, so 4;
    // slot 1 only by state 1, so 2.
    EXPECT_EQ(sequence, 4u);
    EXPECT_TRUE(SameState(*slot0, State(512)));
    ASSERT_TRUE(ReadRingSlot(memory.View(), 1, &sequence).has_value());
    EXPECT_EQ(sequence, 2u);
    // The write index keeps counting past the slot count instead of wrapping.
    EXPECT_EQ(ReadRingHeader(memory.View()).writeIndex, 513u);
}

// A reader racing the writer must never accept a state mixed from two writes.
TEST(WintabRingLayout, ReaderNeverAcceptsTornState) {
    RingMemory memory;
    InitRingHeader(memory.View());
    // Far more states than slots, so the writer keeps overwriting the very slots the reader is
    // looking at.
    constexpr uint64_t kStates = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 0; i < kStates; ++i) PushRingState(memory.View(), State(i));
        done = true;
    });
    uint64_t accepted = 0, torn = 0;
    while (!done) {
        // Reads the index first and then up to eight of the newest slots; by the time a slot is
        // read it may already hold a later state.
        const uint64_t written = ReadRingHeader(memory.View()).writeIndex;
        // k < written keeps written - 1 - k from going below zero while fewer than eight states
        // exist.
        for (uint64_t k = 0; k < 8 && k < written; ++k) {
            // A slot the reader cannot accept comes back empty and is neither counted nor
            // compared.
            if (auto s = ReadRingSlot(memory.View(), written - 1 - k)) {
                ++accepted;
                // Any accepted state must equal State of its own timeUs; a mix of two writes would
                // differ in some field.
                if (!SameState(*s, State(s->timeUs))) ++torn;
            }
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0u);
    // Without this a reader that rejected everything would pass the torn check trivially.
    EXPECT_GT(accepted, 0u);
}

TEST(WintabRing, OpenConfigureDetach) {
    FakeSystem fake;
    WintabRing ring(fake.Make());
    ASSERT_TRUE(ring.Open());
    EXPECT_EQ(ring.Status(), "Local\\QuillSpringWintabRing, DACL=labelled, 512 slots, 20520 bytes");
    ring.Attach();
    // On the fresh header's generation 1 the first configuration raises it to 2 and writes the
    // axis mask and maximum pressure.
    ring.Configure(7, 4095);
    ring::Header h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.axisMask, 7u);
    EXPECT_EQ(h.pressureMax, 4095u);
    EXPECT_EQ(h.configGeneration, 2u);
    EXPECT_EQ(h.active, 1u);

    ring.Configure(7, 4095); // unchanged: the header is left alone
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).configGeneration, 2u);
    // A different configuration bumps the generation again, from 2 to 3.
    ring.Configure(3, 1023);
    h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.configGeneration, 3u);
    EXPECT_EQ(h.axisMask, 3u);

    // Attach is counted: active stays 1 until there has been one Detach for each Attach.
    ring.Attach(); // a second session
    ring.Detach();
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).active, 1u);
    ring.Detach();
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).active, 0u);
    // After the last Detach the same values 3 and 1023 are written again, generation 3 to 4,
    // unlike the unchanged call above.
    ring.Configure(3, 1023); // configuring again after the last detach writes again
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).configGeneration, 4u);
    EXPECT_EQ(fake.opens, 1);
}

TEST(WintabRing, AdoptsMatchingOrphanKeepingItsIndex) {
    FakeSystem fake;
    // Builds what an earlier writer would leave behind: a valid header, a configuration and ten
    // states; existed tells Open that the mapping was already there.
    InitRingHeader(fake.memory.View());
    WriteRingConfiguration(fake.memory.View(), 7, 255);
    for (uint64_t i = 0; i < 10; ++i) PushRingState(fake.memory.View(), State(i));
    fake.existed = true;
    WintabRing ring(fake.Make());
    ASSERT_TRUE(ring.Open());
    const ring::Header h = ReadRingHeader(fake.memory.View());
    // Adoption keeps the write index at 10 instead of restarting it, and clears the configuration
    // and the active flag.
    EXPECT_EQ(h.writeIndex, 10u);
    EXPECT_EQ(h.configGeneration, 2u);
    EXPECT_EQ(h.active, 0u);
    EXPECT_EQ(h.axisMask, 0u);
    EXPECT_EQ(h.pressureMax, 0u);
    EXPECT_NE(ring.Status().find(", adopted an orphaned ring"), std::string::npos);
}

TEST(WintabRing, RefusesOrphanOfAnotherLayoutAndRetriesAfterFiveSeconds) {
    FakeSystem fake; // all zeros, as a reader that created the mapping leaves it
    fake.existed = true;
    WintabRing ring(fake.Make());
    // Zeroed memory reads as version 0, which does not match, so Open refuses to write into it.
    EXPECT_FALSE(ring.Open());
    EXPECT_EQ(ring.Status(), "orphaned pen ring has another layout (version 0); not publishing");
    ring.Push(State(1)); // a closed ring takes nothing
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).writeIndex, 0u);
    // 4999 ms after the failure Open returns false without asking the system again, so opens stays
    // 1.
    fake.now += 4999;
    EXPECT_FALSE(ring.Open());
    EXPECT_EQ(fake.opens, 1);
    // At 5000 ms the retry goes through, and with existed now false the fake hands out a fresh
    // mapping.
    fake.now += 1;
    fake.existed = false;
    EXPECT_TRUE(ring.Open());
    EXPECT_EQ(fake.opens, 2);
}

TEST(WintabRing, FailureTextComesFromTheSystem) {
    FakeSystem fake;
    fake.failure = "another process already owns the pen ring; not publishing";
    WintabRing ring(fake.Make());
    EXPECT_FALSE(ring.Open());
    EXPECT_EQ(ring.Status(), fake.failure);
}

// A pen pointer with fixed tilt and twist; only id, flags, position and pressure vary.
PointerRecord Pen(uint8_t id, uint8_t flags, uint16_t x, uint16_t y, uint16_t pressure = 500) {
    PointerRecord p;
    p.id = id;
    p.tool = kPointerToolPen;
    p.flags = flags;
    p.x = x;
    p.y = y;
    p.pressure = pressure;
    p.tiltX = -100;
    p.tiltY = 200;
    p.twist = 300;
    return p;
}

TEST(WintabPenTracker, Transitions) {
    WintabPenTracker tracker;
    PointerRecord finger = Pen(9, kPointerFlagDown, 1, 1);
    finger.tool = kPointerToolFinger;
    // Down without the in-range bit: bit 0 is forced; a finger is skipped.
    auto states = tracker.StatesFor({0, {finger, Pen(1, kPointerFlagDown, 10, 20)}}, 1000);
    // The state's time is the call's time plus the sample's offset, 1000 + 0 here.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].flags, 0x3u);
    EXPECT_EQ(states[0].pressure, 500u);
    EXPECT_EQ(states[0].tiltX, -100);
    EXPECT_EQ(states[0].timeUs, 1000u);
    // Hovering: pressure 0; undefined flag bits never reach readers; another pen is ignored.
    states = tracker.StatesFor({5, {Pen(2, kPointerFlagDown, 1, 1), Pen(1, 0xF1, 30, 40)}}, 1000);
    // Pen 2 is ignored because pen 1 is tracked; flags 0xF1 come out as 0x1 with pressure 0, and
    // the time is 1000 + 5 = 1005.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].flags, 0x1u);
    EXPECT_EQ(states[0].pressure, 0u);
    EXPECT_EQ(states[0].timeUs, 1005u);
    // The pen vanishes from the sample: one state with flags 0 at its last position.
    states = tracker.StatesFor({0, {}}, 2000);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].flags, 0u);
    EXPECT_EQ(states[0].x, 30u);
    EXPECT_EQ(states[0].y, 40u);
    EXPECT_EQ(states[0].pressure, 0u);
    // Now nothing is followed, so pen 3 below, with neither down nor in-range set, starts nothing.
    EXPECT_FALSE(tracker.Tracking());
    // Nothing tracked and nothing in range: no state.
    EXPECT_TRUE(tracker.StatesFor({0, {Pen(3, 0, 5, 5)}}, 3000).empty());
}

TEST(WintabPenTracker, LeavingRangeAndFlush) {
    WintabPenTracker tracker;
    (void)tracker.StatesFor({0, {Pen(1, kPointerFlagInRange, 10, 20)}}, 100);
    // A report without the in-range bit ends the stroke with one flags-0 state at the new position
    // 11, not the old one.
    auto states = tracker.StatesFor({0, {Pen(1, 0, 11, 21)}}, 200); // the out-of-range report
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].flags, 0u);
    EXPECT_EQ(states[0].x, 11u);
    // After that report nothing is tracked, so FlushOut has nothing to close.
    EXPECT_TRUE(tracker.FlushOut(300).empty());

    (void)tracker.StatesFor({0, {Pen(4, kPointerFlagInRange, 50, 60)}}, 400);
    // Flush time 350 is earlier than the last state at 400, so the closing state is stamped 400.
    states = tracker.FlushOut(350); // never earlier than the last state
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].timeUs, 400u);
    EXPECT_EQ(states[0].x, 50u);
    EXPECT_TRUE(tracker.FlushOut(500).empty());
}

TEST(WintabPenTracker, TimesNeverGoBack) {
    WintabPenTracker tracker;
    const InputSample sample{0, {Pen(1, kPointerFlagInRange, 1, 1)}};
    std::vector<WintabPenState> states;
    for (const InputSample& s : {sample, sample}) {
        for (const auto& st : tracker.StatesFor(s, 5000)) states.push_back(st);
    }
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].timeUs, 5000u);
    EXPECT_EQ(states[1].timeUs, 5000u);
    // A call earlier than the last state, 4000 against 5000, is still stamped 5000.
    const auto later = tracker.StatesFor({0, {Pen(1, kPointerFlagInRange, 1, 1)}}, 4000);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].timeUs, 5000u);
}

TEST(PublishWintabRing, AttachesConfiguresAndEnds) {
    FakeSystem fake;
    WintabRing ring(fake.Make());
    WintabPenTracker tracker;
    WintabSessionShare share;
    ScopedLogCapture log;
    // Two samples of pen 1: down at (7, 8), then 10 µs later in range at (9, 9); each publish
    // yields two states.
    const InputBatch batch{{{0, {Pen(1, kPointerFlagDown, 7, 8)}}, {10, {Pen(1, 1, 9, 9)}}}};
    const InputCaps caps{7, 4095, 1};

    PublishWintabRing(ring, tracker, share, batch, caps, false, 1000, "usb");
    EXPECT_EQ(fake.opens, 0); // `wintab` off: the ring is not even opened

    // With wintab on, the first publish opens, attaches and configures; both push two states, so
    // writeIndex and statesPublished reach 4.
    PublishWintabRing(ring, tracker, share, batch, caps, true, 1000, "usb");
    PublishWintabRing(ring, tracker, share, batch, caps, true, 2000, "usb");
    ring::Header h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.pressureMax, 4095u);
    EXPECT_EQ(h.configGeneration, 2u);
    EXPECT_EQ(h.writeIndex, 4u);
    EXPECT_EQ(share.statesPublished, 4u);
    EXPECT_TRUE(share.attached);
    EXPECT_TRUE(
        log.Contains("[bridge] stylus[usb]: wintab ring open (Local\\QuillSpringWintabRing, "
                     "DACL=labelled, 512 slots, 20520 bytes)\n"));
    // The first and last positions of the open line coincide, so it was logged once despite two
    // publishes.
    EXPECT_EQ(log.Text().find("wintab ring open"), log.Text().rfind("wintab ring open"));

    // The pen was last in range, so ending pushes one flags-0 state to index 4 before the ring
    // goes inactive.
    EndWintabShare(ring, tracker, share, 3000);
    h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.writeIndex, 5u); // the flush of the pen still in range
    EXPECT_EQ(h.active, 0u);
    const auto flushed = ReadRingSlot(fake.memory.View(), 4);
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(flushed->flags, 0u);
    EXPECT_FALSE(share.attached);
}

// Two sessions: the ring stays active until the last one ends; arming twice attaches once.
TEST(PublishWintabRing, ArmingAttachesOnceAndTheLastEndDeactivates) {
    FakeSystem fake;
    WintabRing ring(fake.Make());
    WintabPenTracker first, second;
    WintabSessionShare a, b;
    ASSERT_TRUE(ArmWintabShare(ring, first, a, {7, 4095, 1}, 100));
    // A second Arm on an attached share neither attaches again nor rewrites the header.
    ASSERT_TRUE(ArmWintabShare(ring, first, a, {7, 4095, 1}, 200));
    ASSERT_TRUE(ArmWintabShare(ring, second, b, {3, 1023, 1}, 300));
    // Generation 1 to 2 for a's configuration, unchanged by a's second Arm, then 2 to 3 for b's
    // different one.
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).configGeneration, 3u);
    (void)first.StatesFor({0, {Pen(1, kPointerFlagInRange, 4, 4)}}, 400);
    // The states from the StatesFor call above were discarded, not pushed, so the flush of the pen
    // it tracks is the only push; later ends find nothing tracked and add none.
    FlushWintabShare(ring, first, 500);
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).writeIndex, 1u);
    EndWintabShare(ring, first, a, 600);
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).active, 1u);
    EndWintabShare(ring, second, b, 700);
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).active, 0u);
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).writeIndex, 1u);
}

TEST(PublishWintabRing, LogsFailureOnce) {
    FakeSystem fake;
    fake.failure = "CreateFileMapping failed (GetLastError=5)";
    WintabRing ring(fake.Make());
    WintabPenTracker tracker;
    WintabSessionShare share;
    ScopedLogCapture log;
    for (int i = 0; i < 3; ++i) {
        // Each step moves the fake clock 6000 ms, past the 5 s retry gate, so every publish
        // retries the open.
        fake.now += 6000;
        PublishWintabRing(ring, tracker, share, {}, {}, true, 0, "wifi");
    }
    EXPECT_EQ(fake.opens, 3);
    EXPECT_EQ(log.Text(), "[bridge] stylus[wifi]: wintab ring unavailable — CreateFileMapping "
                          "failed (GetLastError=5)\n");
}

// The session's route: arming attaches and configures, batches publish, a release flushes the
// tracked pen, and the session's end detaches once with the count in the log.
TEST(WintabRingSession, CarriesOneSessionThroughTheRing) {
    FakeSystem fake;
    WintabRing ring(fake.Make());
    uint64_t now = 1000;
    ScopedLogCapture log;
    // The clock reads now by reference, so the test can move time between calls.
    auto session = WintabRingRoute(ring, [&now] { return now; })("usb");

    session->Arm({7, 4095, 1});
    ring::Header h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.pressureMax, 4095u);

    // The down pen gives one state, at index 0.
    session->Publish({{{0, {Pen(1, kPointerFlagDown, 7, 8)}}}}, {7, 4095, 1}, true);
    now = 2000;
    // The release closes the tracked pen with a flags-0 state at its last position, stamped with
    // the clock's 2000.
    session->FlushOut();
    h = ReadRingHeader(fake.memory.View());
    ASSERT_EQ(h.writeIndex, 2u);
    const auto flushed = ReadRingSlot(fake.memory.View(), 1);
    ASSERT_TRUE(flushed.has_value());
    EXPECT_EQ(flushed->flags, 0u);
    EXPECT_EQ(flushed->x, 7u);
    EXPECT_EQ(flushed->timeUs, 2000u);

    session->Publish({{{0, {Pen(1, kPointerFlagInRange, 9, 9)}}}}, {7, 4095, 1}, true);
    session->Detach();
    session.reset(); // the destructor after Detach neither pushes nor logs again
    h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.active, 0u);
    // The hover state went to index 2 and Detach's flush to index 3.
    EXPECT_EQ(h.writeIndex, 4u); // the hovering pen's state and its flush
    EXPECT_EQ(log.Text().find("states published"), log.Text().rfind("states published"));
    // The count is 2: the states from the two Publish calls, without the two flush states.
    EXPECT_TRUE(
        log.Contains("[bridge] stylus[usb]: wintab ring: 2 states published this session\n"));
}

// With wintab turned on mid-session nothing was armed: the first batch attaches with the caps the
// session passes, and a session that never attached leaves the ring and the log alone at its end.
TEST(WintabRingSession, PublishAloneConfiguresWithTheSessionsCaps) {
    FakeSystem fake;
    WintabRing ring(fake.Make());
    ScopedLogCapture log;
    {
        // A null label is accepted; with wintab off Publish opens nothing, and the destructor's
        // Detach logs nothing because the share never attached.
        auto idle = WintabRingRoute(ring, [] { return uint64_t{5}; })(nullptr);
        idle->Publish({{{0, {Pen(1, kPointerFlagDown, 1, 1)}}}}, {3, 1023, 1}, false);
    }
    EXPECT_EQ(fake.opens, 0);
    EXPECT_EQ(log.Text(), "");

    auto session = WintabRingRoute(ring, [] { return uint64_t{5}; })("wifi");
    // Without an Arm, this Publish attaches and configures with the caps it is given, 3 and 1023.
    session->Publish({{{0, {Pen(1, kPointerFlagDown, 1, 1)}}}}, {3, 1023, 1}, true);
    const ring::Header h = ReadRingHeader(fake.memory.View());
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.axisMask, 3u);
    EXPECT_EQ(h.pressureMax, 1023u);
    session.reset(); // torn down without Detach: still leaves the ring inactive
    EXPECT_EQ(ReadRingHeader(fake.memory.View()).active, 0u);
    EXPECT_TRUE(
        log.Contains("[bridge] stylus[wifi]: wintab ring: 1 states published this session\n"));
}

TEST(WintabRingSddl, Templates) {
    // The labelled template adds read access for app container packages and a low mandatory label
    // with no-write-up; the other keeps only the system, administrators, given user and everyone
    // entries.
    EXPECT_EQ(WintabRingSddl(L"S-1-5-21-1", true),
              L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-1)(A;;GR;;;WD)(A;;GR;;;AC)"
              L"S:(ML;;NW;;;LW)");
    EXPECT_EQ(WintabRingSddl(L"CO", false), L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;CO)(A;;GR;;;WD)");
}

} // namespace
} // namespace quillspring
