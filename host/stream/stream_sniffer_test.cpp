/*
 * Tests RelayStreamSniffer by feeding one recorded driver stream in every two-way split, in random
 * many-way splits and one byte at a time, and comparing each chunk's marks and idleness with
 * MarksOf, which works them out from the whole stream at once. SeenBySniffer records what each
 * hook received, so every test can check that each capture fired once with the right bytes. The
 * remaining tests pin single cases: where the two boundaries fall in one chunk, short and empty
 * payloads, captures shorter or longer than their message, the DisplayId logs with and without a
 * mode guard, and what OnDriverHello records and logs.
 */
#include "host/stream/stream_sniffer.h"

#include <gtest/gtest.h>
#include <random>

#include "common/stream_messages.h"
#include "host/base/log.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Frame;
using stream_testing::SlotContainerId;

// What the hooks saw.
struct SeenBySniffer {
    int extends = 0;
    std::vector<Guid> modeDisplayIds;
    std::vector<Guid> inputTargets;
    std::vector<HelloCapture> hellos;
    std::vector<AdvisoryMessage> advisories;
    std::optional<DisplayRect> rect;

    // With withModeGuard false the three mode-guard hooks stay empty, which is the shape a session
    // without a mode guard hands the sniffer; input_target, hello and advisory are always set.
    SnifferHooks Hooks(bool withModeGuard = true) {
        SnifferHooks hooks;
        if (withModeGuard) {
            hooks.set_session_display_id = [this](const Guid& id) { modeDisplayIds.push_back(id); };
            hooks.request_extend_once = [this] { ++extends; };
            // Returns rect for any id; left unset it is nullopt, which drives the "not yet
            // resolved" log in the DisplayId test.
            hooks.own_display_rect = [this](const Guid&) { return rect; };
        }
        hooks.input_target = [this](const Guid& id) { inputTargets.push_back(id); };
        hooks.hello = [this](const HelloCapture& hello) { hellos.push_back(hello); };
        hooks.advisory = [this](const AdvisoryMessage& a) { advisories.push_back(a); };
        return hooks;
    }
};

// Feeds the stream in the given pieces and checks every chunk's marks and idleness against the
// reference, and that each capture fired exactly once with the right bytes.
void CheckSplit(const Bytes& stream, const std::vector<size_t>& cuts) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    size_t start = 0;
    // Runs cuts.size() + 1 times, the last piece ending at the stream's end; cuts must be
    // ascending and distinct, or end - start wraps or a piece is empty. With no cuts the whole
    // stream is one Feed.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        sniffer.Feed(std::span(stream).subspan(start, end - start));
        // Taken after every Feed, because the marks describe only the chunk fed last and
        // hello_seen stays set until it is taken.
        const StreamMarks marks = sniffer.TakeMarks();
        const stream_testing::ReferenceMarks expected = stream_testing::MarksOf(stream, start, end);
        ASSERT_EQ(marks.boundary, expected.boundary) << start << ".." << end;
        ASSERT_EQ(marks.hello_boundary, expected.hello_boundary) << start << ".." << end;
        ASSERT_EQ(marks.hello_seen, expected.hello_seen) << start << ".." << end;
        ASSERT_EQ(sniffer.Idle(), expected.idle_after) << end;
        start = end;
    }
    // The recorded stream has two Hello headers, but the short one's 11-byte payload is under the
    // 12 bytes the capture needs, so the hook fires once while extends (below) counts both
    // headers.
    ASSERT_EQ(seen.hellos.size(), 1u); // the short Hello is passed over
    // The stream starts with the full Hello, so the capture must equal its first kHelloCaptureSize
    // (17) bytes.
    EXPECT_TRUE(std::equal(seen.hellos[0].begin(), seen.hellos[0].end(), stream.begin()));
    EXPECT_EQ(seen.modeDisplayIds, std::vector<Guid>{SlotContainerId(3)});
    EXPECT_EQ(seen.inputTargets, std::vector<Guid>{SlotContainerId(3)});
    ASSERT_EQ(seen.advisories.size(), 1u);
    // The same four values RecordedDriverStream passes to BuildAdvisoryMessage.
    EXPECT_EQ(seen.advisories[0], (AdvisoryMessage{3, 2, 4, 3}));
    EXPECT_EQ(seen.extends, 2); // both Hellos
}

TEST(RelayStreamSniffer, EveryTwoWaySplitOfARecordedStream) {
    const Bytes stream = stream_testing::RecordedDriverStream();
    CheckSplit(stream, {});
    // Every cut from 1 to size - 1, so some cuts fall inside a 5-byte header, some inside a
    // payload and some exactly on a message end.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        ASSERT_NO_FATAL_FAILURE(CheckSplit(stream, {cut})) << cut;
    }
}

TEST(RelayStreamSniffer, RandomManyWaySplitsOfARecordedStream) {
    const Bytes stream = stream_testing::RecordedDriverStream();
    // Fixed seed 7, so a failing round number points at the same cuts on every run.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<size_t> cuts;
        // Draws 2 to 13 cut points in [1, size - 1]; sorting and removing duplicates can leave
        // fewer, which keeps the pieces ascending and non-empty as CheckSplit needs.
        const size_t pieces = 2 + random() % 12;
        for (size_t i = 0; i < pieces; ++i) cuts.push_back(1 + random() % (stream.size() - 1));
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        ASSERT_NO_FATAL_FAILURE(CheckSplit(stream, cuts)) << round;
    }
}

TEST(RelayStreamSniffer, ByteAtATime) {
    const Bytes stream = stream_testing::RecordedDriverStream();
    std::vector<size_t> cuts;
    for (size_t cut = 1; cut < stream.size(); ++cut) cuts.push_back(cut);
    CheckSplit(stream, cuts);
}

// The chunk is a Hello, a whole frame and 7 bytes of a second frame: its 5-byte header is whole
// but not its payload. So hello_boundary is hello.size(), boundary is hello.size() + frame.size(),
// and the sniffer is not idle.
TEST(RelayStreamSniffer, HelloBoundaryIsTheHelloEndAndBoundaryTheLastEnd) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    const Bytes hello = stream_testing::DriverHello(1280, 800, 3);
    const Bytes frame = stream_testing::VideoFrame(100, 1);
    const Bytes chunk = Cat({hello, frame, Bytes(frame.begin(), frame.begin() + 7)});
    sniffer.Feed(chunk);
    const StreamMarks marks = sniffer.TakeMarks();
    EXPECT_EQ(marks.hello_boundary, hello.size());
    EXPECT_EQ(marks.boundary, hello.size() + frame.size());
    EXPECT_TRUE(marks.hello_seen);
    EXPECT_FALSE(sniffer.Idle());
    // The first TakeMarks cleared the flag, so a second take with no new Feed reports no Hello.
    EXPECT_FALSE(sniffer.TakeMarks().hello_seen); // taken
}

// An 11-byte Hello is too short to capture, yet its header still asks for one extend, and its end
// still counts as a Hello boundary.
TEST(RelayStreamSniffer, ShortHelloStillCountsForTheModeGuardAndTheHelloBoundary) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    const Bytes shortHello = Frame(StreamMessageType::Hello, Bytes(11, 1));
    sniffer.Feed(shortHello);
    const StreamMarks marks = sniffer.TakeMarks();
    EXPECT_TRUE(seen.hellos.empty());
    EXPECT_EQ(seen.extends, 1);
    EXPECT_EQ(marks.hello_boundary, shortHello.size());
    EXPECT_TRUE(marks.hello_seen);
    EXPECT_TRUE(sniffer.Idle());
}

// Bye has no payload, so the message ends at 5, its header's end; the 3 bytes of the frame header
// that follow leave the sniffer partway through a header.
TEST(RelayStreamSniffer, EmptyPayloadEndsRightAfterItsHeader) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    const Bytes bye = Frame(StreamMessageType::Bye);
    const Bytes frame = stream_testing::VideoFrame(10, 2);
    sniffer.Feed(Cat({bye, Bytes(frame.begin(), frame.begin() + 3)}));
    EXPECT_EQ(sniffer.TakeMarks().boundary, 5u);
    // An empty Hello: boundary and Hello boundary at once.
    RelayStreamSniffer other("USB", seen.Hooks());
    // An empty Hello ends at 5 too, so both marks land on the same offset.
    other.Feed(Frame(StreamMessageType::Hello));
    const StreamMarks marks = other.TakeMarks();
    EXPECT_EQ(marks.boundary, 5u);
    EXPECT_EQ(marks.hello_boundary, 5u);
}

// The Advisory payload has 3 bytes where the capture takes 4, and the DisplayId payload has 15
// where a Guid takes 16; neither hook fires, yet both messages are passed over and the boundary is
// the stream's end.
TEST(RelayStreamSniffer, ShortCaptureTypesArePassedOver) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    const Bytes stream = Cat({Frame(StreamMessageType::Advisory, Bytes{1, 2, 3}),
                              Frame(StreamMessageType::DisplayId, Bytes(15, 9))});
    sniffer.Feed(stream);
    EXPECT_TRUE(seen.advisories.empty());
    EXPECT_TRUE(seen.modeDisplayIds.empty());
    EXPECT_EQ(sniffer.TakeMarks().boundary, stream.size());
    EXPECT_TRUE(sniffer.Idle());
}

TEST(RelayStreamSniffer, LongerCaptureTypesPassOverTheirRest) {
    SeenBySniffer seen;
    RelayStreamSniffer sniffer("USB", seen.Hooks());
    const auto id = GuidToBytes(SlotContainerId(5));
    // A hand-built frame: type byte 11, a length of 20 in the next four bytes, then the 16 id
    // bytes and 4 extra bytes the sniffer must pass over.
    const Bytes displayId =
        Cat({Bytes{11, 20, 0, 0, 0}, Bytes(id.begin(), id.end()), Bytes{0xDE, 0xAD, 0xBE, 0xEF}});
    // Six payload bytes: the first four are captured as the advisory, and the two 0xFF bytes are
    // passed over.
    const Bytes advisory = Frame(StreamMessageType::Advisory, Bytes{2, 1, 4, 1, 0xFF, 0xFF});
    sniffer.Feed(Cat({displayId, advisory}));
    EXPECT_EQ(seen.modeDisplayIds, std::vector<Guid>{SlotContainerId(5)});
    ASSERT_EQ(seen.advisories.size(), 1u);
    EXPECT_EQ(seen.advisories[0], (AdvisoryMessage{2, 1, 4, 1}));
    EXPECT_TRUE(sniffer.Idle());
}

TEST(RelayStreamSniffer, DisplayIdRoutesTheModeGuardAndLogsTheOwnDisplay) {
    const Bytes displayId = BuildDisplayIdMessage(SlotContainerId(2));
    {
        ScopedLogCapture log;
        SeenBySniffer seen;
        // The rect's fields appear in the log as "(1920,0) 2560x1600".
        seen.rect = DisplayRect{1920, 0, 2560, 1600};
        RelayStreamSniffer sniffer("WiFi", seen.Hooks());
        sniffer.Feed(displayId);
        EXPECT_TRUE(log.Contains("[mode] DisplayId 0x0B [WiFi]: routing this session's commits to "
                                 "its own display\n"));
        EXPECT_TRUE(log.Contains("[mode] DisplayId 0x0B [WiFi]: OWN display rect (1920,0) "
                                 "2560x1600 — stylus must target THIS, not the first quillspring "
                                 "display\n"));
    }
    {
        ScopedLogCapture log;
        SeenBySniffer seen;
        RelayStreamSniffer sniffer("USB", seen.Hooks());
        sniffer.Feed(displayId);
        EXPECT_TRUE(log.Contains("[mode] DisplayId 0x0B [USB]: ContainerId not yet resolved to a "
                                 "quillspring \\\\.\\DISPLAYx (monitor still settling?)\n"));
    }
    {
        // Without a mode guard the input target still learns its display; nothing is logged.
        ScopedLogCapture log;
        SeenBySniffer seen;
        // Without mode-guard hooks, DisplayId still reaches input_target, and the log stays empty.
        RelayStreamSniffer sniffer("USB", seen.Hooks(false));
        sniffer.Feed(displayId);
        EXPECT_EQ(seen.inputTargets, std::vector<Guid>{SlotContainerId(2)});
        EXPECT_EQ(log.Text(), "");
    }
}

TEST(OnDriverHello, RecordsTheEncoderAndLogsTheStream) {
    ScopedLogCapture log;
    StreamProcessState state;
    std::vector<uint8_t> noted;
    HelloCapture capture{};
    // Encoder kind 3 with HEVC; the log below shows that kind 3 is reported as the CPU encoder.
    const Bytes hello = stream_testing::DriverHello(2560, 1600, 3, true);
    std::copy_n(hello.begin(), kHelloCaptureSize, capture.begin());
    OnDriverHello(capture, state, [&](uint8_t kind) { noted.push_back(kind); });
    EXPECT_EQ(state.last_stream_encoder.load(), 3);
    EXPECT_EQ(noted, std::vector<uint8_t>{3});
    EXPECT_EQ(log.Text(), "[bridge] Hello: encoded stream 2560x1600, codec hevc, encoder CPU "
                          "(software, no hardware encoder took the stream) — this is the "
                          "streamed/measured monitor\n");
}

} // namespace
} // namespace quillspring
