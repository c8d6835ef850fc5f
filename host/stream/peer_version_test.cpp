/*
 * Tests the PeerVersion message codec, the per-session floor gate, FloorVerdict and OutboundQueue
 * against fixed byte payloads, a controllable clock and counting hooks. The gate tests drive
 * OnPeerVersion, OnClientMode and Tick directly and check the verdict, the end and notice
 * callbacks and the captured log. They also check that only one check runs per session, including
 * when two threads race. The queue tests check that messages keep their order, that the oldest
 * ones are dropped when the queue is full, and that a push from another thread is never split.
 */
#include "host/stream/peer_version.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "host/base/log.h"
#include "host/stream/outbound_queue.h"
#include "host/stream/peer_version_gate.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Text;

// ---- The message

TEST(PeerVersion, HostMessageGoldenBytes) {
    // The 20-byte length covers two blocks of 4 + 6 bytes each. The second block carries the
    // verdict's floor, a flag and the latest version text.
    const Bytes expected = {
        32,  20,  0,   0,   0,        // PeerVersion, 20 bytes
        2,   0,   3,   6,             // level 2, windows, 6 bytes of text
        '1', '.', '0', '.', '1', '7', // "1.0.17"
        10,  0,   1,   6,             // floor 10, a newer host exists, 6 bytes
        '1', '.', '0', '.', '2', '0', // "1.0.20"
    };
    // Byte 15 is the floor's low byte, after the 5-byte header, the 4-byte block head and 6 bytes
    // of text; 70000 clamps to 65535, whose low byte is 0xFF.
    EXPECT_EQ(MakeHostPeerVersion({1, "1.0.20", 10}), expected);
    // No verdict: the second block is still written, all zero.
    EXPECT_EQ(MakeHostPeerVersion({}),
              Cat({Bytes{32, 14, 0, 0, 0, 2, 0, 3, 6}, Text("1.0.17"), Bytes{0, 0, 0, 0}}));
    // A floor beyond 16 bits is clamped.
    EXPECT_EQ(MakeHostPeerVersion({0, "", 70000})[15], 0xFF);
}

// Each case decodes a payload without the 5-byte message header; nullopt marks a payload the
// decoder must reject.
TEST(PeerVersion, DecodeTable) {
    struct Case {
        const char* what;
        Bytes payload;
        std::optional<PeerVersionInfo> expected;
    };
    const Bytes text23(23, 'v');
    // 23 bytes is the longest text either block may carry, and 24 is rejected. Two bytes left over
    // after the first block are ignored rather than rejected. The level is little-endian, so bytes
    // 3, 1 give 3 + 256 = 259. Masking the top bit turns 0xC1 into 'A' and 0xB2 into '2'. 0x8D
    // masks to 0x0D, a control byte, so it also becomes '?'.
    const Case cases[] = {
        {"first block only", Cat({Bytes{9, 0, 1, 5}, Text("4.2.0")}),
         PeerVersionInfo{9, 1, "4.2.0", 0, 0, ""}},
        {"23-byte text", Cat({Bytes{1, 0, 2, 23}, text23}),
         PeerVersionInfo{1, 2, std::string(23, 'v'), 0, 0, ""}},
        {"24-byte text", Cat({Bytes{1, 0, 2, 24}, Bytes(24, 'v')}), std::nullopt},
        {"text past the end", Bytes{1, 0, 2, 5, 'a'}, std::nullopt},
        {"shorter than 4 bytes", Bytes{1, 0, 2}, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
        {"two further bytes: no second block", Bytes{3, 0, 1, 0, 0xAA, 0xBB},
         PeerVersionInfo{3, 1, "", 0, 0, ""}},
        {"second block", Cat({Bytes{3, 1, 1, 1, 'x', 5, 0, 2, 2}, Text("ab"), Bytes{0xEE}}),
         PeerVersionInfo{
             259,
             1,
             "x",
             5,
             2,
             "ab",
         }},
        {"second block's text past the end", Bytes{3, 0, 1, 0, 5, 0, 2, 9, 'a'}, std::nullopt},
        {"second block's text over 23", Cat({Bytes{3, 0, 1, 0, 5, 0, 2, 24}, Bytes(24, 'a')}),
         std::nullopt},
        {"high bits masked", Bytes{1, 0, 1, 2, 0xC1, 0xB2}, PeerVersionInfo{1, 1, "A2", 0, 0, ""}},
        {"control bytes replaced, also once masked", Bytes{1, 0, 1, 5, 'x', '\n', 0x1B, 0x8D, 0x7F},
         PeerVersionInfo{1, 1, "x????", 0, 0, ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodePeerVersion(c.payload), c.expected) << c.what;
    }
}

TEST(PeerVersion, EncodeCutsAndMasksAndDecodesBack) {
    const PeerVersionInfo info{300, 2, std::string(30, 'z'), 7, 1, "\xE9t\xE9"};
    const Bytes message = EncodePeerVersion(info, true);
    // subspan(5) skips the message header so the decoder sees only the payload.
    const auto decoded = DecodePeerVersion(std::span(message).subspan(5));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->text, std::string(23, 'z'));
    // The 30-byte text is cut to 23 bytes. 0xE9 with its top bit masked is 'i', so the accented
    // text comes back as "iti".
    EXPECT_EQ(decoded->text2, "iti");
    EXPECT_EQ(decoded->level, 300);
    // Without the second block: a 5-byte header plus a 4-byte head and the 23 bytes of cut text.
    EXPECT_EQ(EncodePeerVersion(info, false).size(), 5u + 4u + 23u);
}

TEST(PeerVersion, Describe) {
    EXPECT_EQ(DescribePeerVersion({12, 1, "3.4.5", 0, 0, ""}), "android 3.4.5 level 12");
    EXPECT_EQ(DescribePeerVersion({0, 9, "", 0, 0, ""}), "unknown ? level 0");
    EXPECT_STREQ(DeviceKindName(2), "ios");
    EXPECT_STREQ(DeviceKindName(4), "macos");
    EXPECT_STREQ(DeviceKindName(5), "linux");
    EXPECT_EQ(ClampLevel(-3), 0);
    EXPECT_EQ(ClampLevel(65535), 65535);
    EXPECT_EQ(ClampLevel(65536), 65535);
}

// ---- The gate

struct GateFixture {
    // The start time is nonzero, so the delay is measured from the clock reading taken at
    // construction and not from zero.
    uint64_t now = 1'000'000;
    // The third field is the floor (minClient), 10 unless a test changes it.
    HandshakeVerdict verdict{0, "", 10};
    std::vector<std::string> versions;
    int ends = 0;
    int notices = 0;

    PeerVersionGate Make() {
        return PeerVersionGate(
            "USB", [this] { return now; },
            HandshakeVerdictSource{[this] { return verdict; }, nullptr},
            PeerVersionGateHooks{[this](const std::string& d) { versions.push_back(d); },
                                 [this] { ++ends; }, [this] { ++notices; }});
    }
};

// Encodes a first-block-only message and strips its 5-byte header, which is what the inspector
// hands to OnPeerVersion.
Bytes VersionPayload(uint16_t level, const char* text) {
    const Bytes message = EncodePeerVersion({level, 1, text, 0, 0, ""}, false);
    return Bytes(message.begin() + 5, message.end());
}

TEST(PeerVersionGate, AppBelowTheFloorIsLoggedAndKept) {
    ScopedLogCapture log;
    GateFixture f;
    PeerVersionGate gate = f.Make();
    gate.OnPeerVersion(VersionPayload(9, "2.0"));
    gate.OnClientMode();
    EXPECT_EQ(f.ends, 0);
    EXPECT_EQ(f.notices, 0);
    EXPECT_EQ(f.versions, std::vector<std::string>{"android 2.0 level 9"});
    EXPECT_EQ(log.Text(), "[version] USB: peer version: android 2.0 level 9\n"
                          "[version] USB: client level 9 is below this host's floor 10 - it stops "
                          "on its own\n");
}

// With no version received and floor 10, the verdict is NoVersion, so the notice fires before
// on_end.
TEST(PeerVersionGate, AppThatSaysNothingByItsModeIsSentAway) {
    ScopedLogCapture log;
    GateFixture f;
    PeerVersionGate gate = f.Make();
    gate.OnClientMode();
    EXPECT_EQ(f.notices, 1);
    EXPECT_EQ(f.ends, 1);
    EXPECT_TRUE(log.Contains("[version] USB: client sent no peer version (level 0), below this "
                             "host's floor 10 - ending the session, the app must be updated\n"));
    // A version that comes after the mode changes nothing: the check ran once.
    gate.OnPeerVersion(VersionPayload(20, "9.9"));
    // floorEvaluated_ is already set, so neither a forced check nor a late Tick decides again.
    gate.OnClientMode();
    f.now += 10'000;
    gate.Tick();
    EXPECT_EQ(f.ends, 1);
    EXPECT_EQ(f.notices, 1);
}

// At 2999 ms after the start Tick does not check. At exactly 3000 ms it does, and with no version
// it ends the session.
TEST(PeerVersionGate, WithoutAModeTheCheckWaitsThreeSeconds) {
    GateFixture f;
    PeerVersionGate gate = f.Make();
    f.now += 2999;
    gate.Tick();
    EXPECT_EQ(f.ends, 0);
    f.now += 1;
    gate.Tick();
    EXPECT_EQ(f.ends, 1);
}

// The verdict source is read when the check runs and not when the gate is built, so a floor of 5
// that arrives later still applies.
TEST(PeerVersionGate, FloorIsReadWhenTheCheckRuns) {
    GateFixture f;
    f.verdict.minClient = 0;
    PeerVersionGate gate = f.Make();
    f.verdict.minClient = 5; // the checker's verdict came in meanwhile
    gate.OnClientMode();
    EXPECT_EQ(f.ends, 1);

    GateFixture none;
    none.verdict.minClient = 0;
    PeerVersionGate open = none.Make();
    open.OnClientMode(); // no floor: every app passes
    EXPECT_EQ(none.ends, 0);
}

// An empty verdict source and a null clock give no floor, so even a silent app passes.
TEST(PeerVersionGate, NoVerdictSourceMeansNoFloor) {
    int ends = 0;
    PeerVersionGate gate("WiFi", nullptr, HandshakeVerdictSource{},
                         PeerVersionGateHooks{nullptr, [&] { ++ends; }, nullptr});
    gate.OnClientMode();
    EXPECT_EQ(ends, 0);
}

TEST(PeerVersionGate, SameVersionIsReportedOnceAndAChangeAgain) {
    ScopedLogCapture log;
    GateFixture f;
    PeerVersionGate gate = f.Make();
    gate.OnPeerVersion(VersionPayload(12, "3.0"));
    gate.OnPeerVersion(VersionPayload(12, "3.0"));
    gate.OnPeerVersion(VersionPayload(12, "3.1"));
    EXPECT_EQ(f.versions,
              (std::vector<std::string>{"android 3.0 level 12", "android 3.1 level 12"}));
    // A 3-byte payload is shorter than the 4-byte block head. It is logged as malformed and leaves
    // the last good version in place.
    gate.OnPeerVersion(Bytes{1, 0, 1});
    EXPECT_TRUE(log.Contains("[version] USB: malformed peer version (3 B) - ignored\n"));
    EXPECT_EQ(gate.Received()->text, "3.1");
}

// A device that keeps sending bad or changing versions cannot fill the log: the bad ones are
// logged once, the changes a few times and then once more, while the session still follows them.
TEST(PeerVersionGate, RepeatedVersionsCannotFloodTheLog) {
    ScopedLogCapture log;
    GateFixture f;
    PeerVersionGate gate = f.Make();
    for (int i = 0; i < 1000; ++i) {
        gate.OnPeerVersion(Bytes{});
        gate.OnPeerVersion(VersionPayload(12, i % 2 ? "3.1" : "3.0"));
    }
    EXPECT_EQ(f.versions.size(), 1000u);
    EXPECT_EQ(gate.Received()->text, "3.1");
    EXPECT_EQ(log.Text(), "[version] USB: malformed peer version (0 B) - ignored\n"
                          "[version] USB: peer version: android 3.0 level 12\n"
                          "[version] USB: peer version: android 3.1 level 12\n"
                          "[version] USB: peer version: android 3.0 level 12\n"
                          "[version] USB: peer version: android 3.1 level 12\n"
                          "[version] USB: the peer keeps changing its version - further changes "
                          "are not logged\n");
}

// The clock runs 5000 ms ahead, so each Tick is already past the delay and races the forced checks
// on the other thread. The mutex must let exactly one of them call on_end.
TEST(PeerVersionGate, DecidesExactlyOnceUnderConcurrentCallers) {
    for (int round = 0; round < 50; ++round) {
        GateFixture f;
        std::atomic<int> ends{0};
        PeerVersionGate gate(
            "USB", [&f] { return f.now + 5000; },
            HandshakeVerdictSource{[&f] { return f.verdict; }, nullptr},
            PeerVersionGateHooks{nullptr, [&] { ++ends; }, nullptr});
        std::thread device([&] {
            for (int i = 0; i < 100; ++i) gate.OnClientMode();
        });
        for (int i = 0; i < 100; ++i) gate.Tick();
        device.join();
        ASSERT_EQ(ends.load(), 1);
    }
}

// The floor is inclusive: level 10 passes floor 10. A floor of 0 passes even an app that sent
// nothing.
TEST(FloorVerdict, Table) {
    EXPECT_EQ(DecideFloor(10, true, 10), FloorVerdict::Pass);
    EXPECT_EQ(DecideFloor(9, true, 10), FloorVerdict::BelowFloor);
    EXPECT_EQ(DecideFloor(0, false, 10), FloorVerdict::NoVersion);
    EXPECT_EQ(DecideFloor(0, false, 0), FloorVerdict::Pass);
}

// ---- The queue

TEST(OutboundQueue, KeepsOrderAndDropsTheOldestWhenFull) {
    OutboundQueue queue;
    std::vector<uint8_t> out;
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(queue.DrainTo(out));
    // kCapacity + 1 two-byte messages, so the first push is dropped.
    for (uint8_t i = 0; i < OutboundQueue::kCapacity + 1; ++i) queue.Push({i, i});
    EXPECT_FALSE(queue.Empty());
    out = {0xEE}; // drained messages are appended
    EXPECT_TRUE(queue.DrainTo(out));
    ASSERT_EQ(out.size(), 1 + 2 * OutboundQueue::kCapacity);
    EXPECT_EQ(out[0], 0xEE);
    // out[0] is the byte that was already there, so out[1] is the first byte of message 1.
    EXPECT_EQ(out[1], 1); // message 0 went when message 48 came
    EXPECT_EQ(out.back(), OutboundQueue::kCapacity);
    EXPECT_TRUE(queue.Empty());
}

// The consumer may drop messages while it is full, so the check is that each 5-byte block is whole
// and the blocks rise, not that none is missing.
TEST(OutboundQueue, PushesFromAnotherThreadArriveWhole) {
    OutboundQueue queue;
    std::thread audio([&] {
        for (uint8_t i = 0; i < 200; ++i) queue.Push(Bytes(5, i));
    });
    std::vector<uint8_t> out;
    while (out.size() < 5 * 40) (void)queue.DrainTo(out);
    audio.join();
    (void)queue.DrainTo(out);
    ASSERT_EQ(out.size() % 5, 0u);
    for (size_t i = 0; i < out.size(); i += 5) {
        EXPECT_EQ(Bytes(out.begin() + i, out.begin() + i + 5), Bytes(5, out[i]));
        if (i > 0) {
            EXPECT_GT(out[i], out[i - 5]);
        }
    }
}

} // namespace
} // namespace quillspring
