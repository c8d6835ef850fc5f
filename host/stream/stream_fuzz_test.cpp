// Random and mutated device streams through the sniffer and the inspector, in random pieces, to be
// run under the sanitizers: nothing may read outside its input, the sniffer's marks must match a
// reading of the whole stream, and the inspector must dispatch the same messages however the
// stream is cut.
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "common/stream_messages.h"
#include "host/stream/client_inspector.h"
#include "host/stream/host_messages.h"
#include "host/stream/stream_sniffer.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;

// Message types both directions use, with an unknown one.
constexpr uint8_t kTypes[] = {1, 3, 8, 9, 11, 16, 18, 19, 20, 21, 22, 32, 0x6E};

// Mostly well-formed messages of random types and sizes (a few beyond the host's reading limit),
// sometimes with random bytes flipped or cut off at the end.
Bytes RandomStream(std::mt19937& random) {
    Bytes stream;
    const int messages = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < messages; ++i) {
        const uint8_t type = kTypes[random() % std::size(kTypes)];
        // Payloads are usually 0 to 23 bytes long, and in one message of four they are 0 to 63
        // bytes.
        size_t length = random() % 4 == 0 ? random() % 64 : random() % 24;
        // In about one message of forty, the length is one of the five values from two below to
        // two above kHostReadMaxPayload, so the limit is crossed from both sides.
        if (random() % 40 == 0) length = kHostReadMaxPayload - 2 + random() % 5;
        Bytes payload(length);
        for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
        AppendFrame(stream, type, payload);
    }
    // In one stream of three, one to four random positions are overwritten, and this can also hit
    // header bytes, so types and lengths can change.
    if (random() % 3 == 0) {
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            stream[random() % stream.size()] = static_cast<uint8_t>(random());
        }
    }
    // In one stream of four, the stream is cut to a length from 1 up to its own size, so the last
    // frame may stop inside its header or payload; the stream never becomes empty.
    if (random() % 4 == 0) stream.resize(random() % stream.size() + 1);
    return stream;
}

// Gives cut positions that strictly increase and lie strictly inside the stream. Each step is 1 to
// 7 bytes half the time and 1 to 300 bytes otherwise, so a short stream can get no cuts at all.
std::vector<size_t> RandomCuts(std::mt19937& random, size_t size) {
    std::vector<size_t> cuts;
    for (size_t pos = 0;;) {
        pos += 1 + random() % (random() % 2 ? 7 : 300);
        if (pos >= size) return cuts;
        cuts.push_back(pos);
    }
}

// Calls feed once for each piece, cuts.size() + 1 times in all, with the piece's start and end in
// the whole stream; the pieces follow each other and cover the stream exactly.
template <typename Feed>
void FeedInPieces(const Bytes& stream, const std::vector<size_t>& cuts, Feed feed) {
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        feed(start, end, std::span(stream).subspan(start, end - start));
        start = end;
    }
}

TEST(StreamFuzz, SnifferMarksMatchAReadingOfTheWholeStream) {
    // The fixed seed makes every round repeatable, and the round number is printed with each
    // failure.
    std::mt19937 random(2024);
    for (int round = 0; round < 600; ++round) {
        const Bytes stream = RandomStream(random);
        RelayStreamSniffer sniffer("fuzz", SnifferHooks{});
        FeedInPieces(stream, RandomCuts(random, stream.size()),
                     [&](size_t start, size_t end, std::span<const uint8_t> chunk) {
                         sniffer.Feed(chunk);
                         // Marks are taken after every piece, so each one is compared with what
                         // stream_testing::MarksOf expects for that same window of the stream.
                         const StreamMarks marks = sniffer.TakeMarks();
                         const auto expected = stream_testing::MarksOf(stream, start, end);
                         ASSERT_EQ(marks.boundary, expected.boundary) << round;
                         ASSERT_EQ(marks.hello_boundary, expected.hello_boundary) << round;
                         ASSERT_EQ(marks.hello_seen, expected.hello_seen) << round;
                         ASSERT_EQ(sniffer.Idle(), expected.idle_after) << round;
                     });
        // A failing ASSERT inside the lambda only returns from the lambda, so the rounds are
        // stopped here.
        if (HasFatalFailure()) return;
    }
}

// Records each dispatched message as a short string, so two readings can be compared with plain
// equality, order included; empty cuts feed the stream as one piece.
std::vector<std::string> Inspect(const Bytes& stream, const std::vector<size_t>& cuts) {
    std::vector<std::string> events;
    ClientMessageSinks sinks;
    sinks.client_mode = [&](const ClientModeRequest& m) {
        events.push_back("mode " + std::to_string(m.width));
    };
    sinks.peer_version = [&](std::span<const uint8_t> p) {
        events.push_back("version " + std::string(p.begin(), p.end()));
    };
    sinks.client_name = [&](std::span<const uint8_t> p) {
        events.push_back("name " + std::string(p.begin(), p.end()));
    };
    sinks.input_batch = [&](const InputBatch& b) {
        events.push_back("input " + std::to_string(b.samples.size()));
    };
    sinks.input_caps = [&](const InputCaps& c) {
        events.push_back("caps " + std::to_string(c.axisMask));
    };
    sinks.key_combo = [&](const KeyCombo& k) {
        events.push_back("combo " + std::to_string(k.modifiers));
    };
    sinks.client_caps = [&](uint32_t mask) {
        events.push_back("clientcaps " + std::to_string(mask));
    };
    ClientMessageInspector inspector("fuzz", sinks);
    FeedInPieces(stream, cuts, [&](size_t, size_t, std::span<const uint8_t> chunk) {
        inspector.Inspect(chunk);
        // The bytes the inspector holds between pieces must stay within one header plus the
        // largest payload it reads, however the stream is split.
        EXPECT_LE(inspector.CarriedBytes(), kFrameHeaderSize + kHostReadMaxPayload);
    });
    return events;
}

TEST(StreamFuzz, InspectorDispatchesTheSameHoweverTheStreamIsCut) {
    std::mt19937 random(77);
    for (int round = 0; round < 600; ++round) {
        const Bytes stream = RandomStream(random);
        // The uncut reading is the reference that every cut reading must equal.
        const std::vector<std::string> whole = Inspect(stream, {});
        ASSERT_EQ(Inspect(stream, RandomCuts(random, stream.size())), whole) << round;
    }
}

} // namespace
} // namespace quillspring
