/*
 * Checks the splice rule as a table of starting state, marks and inputs against the expected
 * decision and the state afterwards. It then runs HostMessageSplicer behind a real
 * RelayStreamSniffer on built driver streams. SpliceRun owns the queue, the foreground state and a
 * verdict whose generation a test can bump. Relay cuts a stream into chunks and joins before,
 * insert and after as the device would receive them. The main property checked is that where the
 * driver stream is split never changes the bytes the device gets.
 */
#include "host/stream/host_splice.h"

#include <gtest/gtest.h>
#include <random>

#include "host/stream/foreground_app.h"
#include "host/stream/host_messages.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Frame;

// ---- The rule

struct RuleCase {
    const char* what;
    SpliceState state;
    StreamMarks marks;
    SpliceInputs inputs;
    SpliceDecision decision;
    SpliceState after;
};

// Each row gives the state as {announced foreground, Hello pending, generation used} and the marks
// as {last boundary, Hello boundary, Hello seen}. The inputs are {foreground changes, verdict
// generation, queue not empty}, and the decision is {splice, cut, PeerVersion, drain, foreground}.
TEST(DecideSplice, Table) {
    const RuleCase cases[] = {
        {"no boundary: queued messages wait",
         {1, false, 0},
         {std::nullopt, std::nullopt, false},
         {1, 0, true},
         {},
         {1, false, 0}},
        {"nothing due, nothing queued",
         {1, false, 0},
         {900, std::nullopt, false},
         {1, 0, false},
         {},
         {1, false, 0}},
        {"queued messages go at the last boundary",
         {1, false, 0},
         {900, std::nullopt, false},
         {1, 0, true},
         {true, 900, false, true, false},
         {1, false, 0}},
        {"Hello: PeerVersion and the foreground right after it",
         {1, false, 0},
         {1000, 37, true},
         {1, 0, true},
         {true, 37, true, true, true},
         {1, false, 0}},
        {"Hello with no foreground known yet",
         {0, false, 0},
         {1000, 37, true},
         {0, 0, false},
         {true, 37, true, false, false},
         {0, true, 0}},
        {"Hello seen, its end still to come: the foreground goes at this boundary",
         {1, false, 0},
         {20, std::nullopt, true},
         {1, 0, false},
         {true, 20, false, false, true},
         {1, false, 0}},
        {"Hello seen in a chunk without any boundary: remembered",
         {1, false, 0},
         {std::nullopt, std::nullopt, true},
         {1, 0, false},
         {},
         {1, true, 0}},
        {"a changed foreground application",
         {3, false, 0},
         {64, std::nullopt, false},
         {4, 0, false},
         {true, 64, false, false, true},
         {4, false, 0}},
        {"a new verdict without a Hello: PeerVersion at the last boundary",
         {1, false, 2},
         {640, std::nullopt, false},
         {1, 3, false},
         {true, 640, true, false, false},
         {1, false, 3}},
        {"a new verdict waits for a boundary",
         {1, false, 2},
         {std::nullopt, std::nullopt, false},
         {1, 3, false},
         {},
         {1, false, 2}},
    };
    for (const RuleCase& c : cases) {
        // Each row starts from its own copy of the state, so rows cannot affect each other.
        SpliceState state = c.state;
        EXPECT_EQ(DecideSplice(state, c.marks, c.inputs), c.decision) << c.what;
        EXPECT_EQ(state, c.after) << c.what;
    }
}

// ---- The splicer on a driver stream

struct SpliceRun {
    OutboundQueue queue;
    ForegroundAppState foreground;
    uint64_t generation = 0;
    // The fields are hostUpdate 0, an empty latest version and a floor of 4.
    HandshakeVerdict verdict{0, "", 4};

    // Both lambdas read the run's fields at call time, so a splicer that is already built sees
    // later changes to generation or verdict.
    HandshakeVerdictSource Verdict() {
        return {[this] { return verdict; }, [this] { return generation; }};
    }

    // Feeds the chunks through a sniffer and the splicer; returns what the device gets.
    Bytes Relay(const Bytes& stream, const std::vector<size_t>& cuts) {
        // A fresh sniffer and splicer are made on each call, so each Relay is one session from its
        // start.
        RelayStreamSniffer sniffer("USB", SnifferHooks{});
        HostMessageSplicer splicer(queue, foreground, Verdict());
        Bytes out;
        size_t start = 0;
        // n cuts make n + 1 chunks, and the last chunk runs to the stream's end; cuts must be
        // ascending and lie within the stream.
        for (size_t i = 0; i <= cuts.size(); ++i) {
            const size_t end = i < cuts.size() ? cuts[i] : stream.size();
            const std::span<const uint8_t> chunk = std::span(stream).subspan(start, end - start);
            sniffer.Feed(chunk);
            const SplicedChunk spliced = splicer.Splice(chunk, sniffer.TakeMarks());
            // The splice only inserts: every driver byte of the chunk is sent, split at one point.
            EXPECT_EQ(spliced.before.size() + spliced.after.size(), chunk.size());
            out.insert(out.end(), spliced.before.begin(), spliced.before.end());
            out.insert(out.end(), spliced.insert.begin(), spliced.insert.end());
            out.insert(out.end(), spliced.after.begin(), spliced.after.end());
            start = end;
        }
        return out;
    }
};

const Bytes kAudio1 = Frame(StreamMessageType::AudioFrame, Bytes{1, 1, 1});
const Bytes kAudio2 = Frame(StreamMessageType::AudioFrame, Bytes{2, 2});

TEST(HostMessageSplicer, EverySplitOfARecordedStreamGivesTheSameBytes) {
    const Bytes stream = stream_testing::RecordedDriverStream(false);
    const size_t helloEnd = stream_testing::MessageEnds(stream)[0];
    const Bytes hello(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(helloEnd));
    const Bytes rest(stream.begin() + static_cast<std::ptrdiff_t>(helloEnd), stream.end());
    // After the Hello come PeerVersion for the starting verdict, the two queued audio frames in
    // push order and the foreground name, then the rest of the stream untouched.
    const Bytes expected = Cat({hello, MakeHostPeerVersion({0, "", 4}), kAudio1, kAudio2,
                                MakeForegroundAppMessage("krita.exe"), rest});

    std::mt19937 random(3);
    // Every single cut position is tried, and cut 0 means one whole chunk. Every third position
    // also gets up to four random cuts in 1 to size - 1, sorted and deduplicated so no chunk is
    // empty; the fixed seed keeps runs repeatable.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        SpliceRun run;
        run.foreground.Record("krita.exe");
        run.queue.Push(kAudio1);
        run.queue.Push(kAudio2);
        std::vector<size_t> cuts;
        if (cut > 0) cuts.push_back(cut);
        if (cut % 3 == 0) { // and a few more pieces
            for (int i = 0; i < 4; ++i) cuts.push_back(1 + random() % (stream.size() - 1));
            std::sort(cuts.begin(), cuts.end());
            cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        }
        ASSERT_EQ(run.Relay(stream, cuts), expected) << cut;
    }
}

TEST(HostMessageSplicer, ChunkWithoutAnyBoundaryPassesUnchanged) {
    SpliceRun run;
    const Bytes frame = stream_testing::VideoFrame(1000, 7);
    run.queue.Push(kAudio1);
    // The frame's first 600 bytes hold no message end: sent as they are, the audio waits.
    RelayStreamSniffer sniffer("USB", SnifferHooks{});
    HostMessageSplicer splicer(run.queue, run.foreground, run.Verdict());
    const std::span<const uint8_t> first = std::span(frame).first(600);
    sniffer.Feed(first);
    const SplicedChunk a = splicer.Splice(first, sniffer.TakeMarks());
    EXPECT_EQ(a.before.size(), 600u);
    EXPECT_TRUE(a.insert.empty());
    EXPECT_TRUE(a.after.empty());
    EXPECT_FALSE(run.queue.Empty());
    // The chunk that ends the frame carries the audio behind it.
    const std::span<const uint8_t> second = std::span(frame).subspan(600);
    sniffer.Feed(second);
    const SplicedChunk b = splicer.Splice(second, sniffer.TakeMarks());
    // The frame ends where the chunk ends, so the cut is at the chunk's size and after is empty.
    EXPECT_EQ(b.before.size(), second.size());
    EXPECT_EQ(b.insert, kAudio1);
    EXPECT_TRUE(b.after.empty());
}

TEST(HostMessageSplicer, EachLaterHelloGetsPeerVersionAndTheForegroundAgain) {
    SpliceRun run;
    run.foreground.Record("paint.exe");
    const Bytes first =
        Cat({stream_testing::DriverHello(800, 600, 2), stream_testing::VideoFrame(50, 1)});
    const Bytes second =
        Cat({stream_testing::VideoFrame(10, 2), stream_testing::DriverHello(600, 800, 2),
             stream_testing::VideoFrame(20, 3)});
    // The stream is split exactly where the second part begins, so the second Hello comes in its
    // own chunk behind a video frame.
    const Bytes out = run.Relay(Cat({first, second}), {first.size()});
    const Bytes pv = MakeHostPeerVersion(run.verdict);
    const Bytes fg = MakeForegroundAppMessage("paint.exe");
    // The types run Hello (1), PeerVersion (32), foreground (13) and video frames (3), and each
    // Hello is followed by both announcements.
    EXPECT_EQ(stream_testing::MessageTypes(out),
              (std::vector<uint8_t>{1, 32, 13, 3, 3, 1, 32, 13, 3}));
    // The only added bytes are two PeerVersion messages and two foreground messages.
    EXPECT_EQ(out.size(), first.size() + second.size() + 2 * (pv.size() + fg.size()));
}

TEST(HostMessageSplicer, ANewVerdictIsAnnouncedWithoutAHello) {
    SpliceRun run;
    // Generation 5 at construction counts as already announced, so the first chunk gets nothing.
    run.generation = 5;
    const Bytes frames =
        Cat({stream_testing::VideoFrame(10, 1), stream_testing::VideoFrame(10, 2)});
    RelayStreamSniffer sniffer("USB", SnifferHooks{});
    HostMessageSplicer splicer(run.queue, run.foreground, run.Verdict());
    sniffer.Feed(frames);
    EXPECT_TRUE(splicer.Splice(frames, sniffer.TakeMarks()).insert.empty());

    // The bump alone makes PeerVersion due; it goes at the chunk's end, the last boundary, and
    // carries the new floor of 12.
    run.generation = 6;
    run.verdict.minClient = 12;
    sniffer.Feed(frames);
    const SplicedChunk spliced = splicer.Splice(frames, sniffer.TakeMarks());
    EXPECT_EQ(spliced.cut, frames.size());
    EXPECT_EQ(spliced.insert, MakeHostPeerVersion({0, "", 12}));
    EXPECT_FALSE(spliced.foreground_announced); // no name known: none sent
}

} // namespace
} // namespace quillspring
