/*
 * Tests the inspector by feeding one device stream in many read splits and checking that every
 * split gives the same list of sink calls. Dispatched turns each sink call into a text line.
 * DeviceStream builds a stream with every handled type, short and unknown payloads, and one
 * over-long message. InspectInPieces cuts the stream at given offsets, checks that the carried
 * bytes stay bounded and end at zero, and returns the lines. Further tests cover the
 * once-per-session log, empty sinks and undecodable payloads.
 */
#include "host/stream/client_inspector.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

#include "common/stream_messages.h"
#include "host/base/log.h"
#include "host/stream/host_messages.h"
#include "host/stream/testing/stream_builders.h"

namespace quillspring {
namespace {

using stream_testing::Bytes;
using stream_testing::Cat;
using stream_testing::Frame;
using stream_testing::Text;

// Every sink writes one line, so a test compares what was dispatched in one list.
struct Dispatched {
    std::vector<std::string> events;

    ClientMessageSinks Sinks() {
        ClientMessageSinks sinks;
        sinks.client_mode = [this](const ClientModeRequest& m) {
            events.push_back("mode " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                             "@" + std::to_string(m.refreshHz));
        };
        sinks.peer_version = [this](std::span<const uint8_t> p) {
            events.push_back("version " + std::to_string(p.size()));
        };
        sinks.client_name = [this](std::span<const uint8_t> p) {
            // Cut to 16 characters, so the limit-length name of 'n' bytes gives a short line.
            events.push_back("name " + std::string(p.begin(), p.end()).substr(0, 16));
        };
        sinks.input_batch = [this](const InputBatch& b) {
            events.push_back("input " + std::to_string(b.samples.size()));
        };
        sinks.input_caps = [this](const InputCaps& c) {
            events.push_back("caps " + std::to_string(c.pressureMax));
        };
        sinks.key_combo = [this](const KeyCombo& k) {
            events.push_back("combo " + std::to_string(k.keys.size()));
        };
        sinks.client_caps = [this](uint32_t mask) {
            events.push_back("clientcaps " + std::to_string(mask));
        };
        return sinks;
    }
};

Bytes InputMessage() {
    InputBatch batch;
    batch.samples.push_back(
        {100, {{1, kPointerToolPen, kPointerFlagInRange, 10, 20, 300, 0, 0, 0}}});
    return Frame(StreamMessageType::Input, EncodeInputBatch(batch));
}

// A device's stream with every message the inspector reads, some too short for their type, an
// unknown type and one longer than the host reads whose payload looks like messages.
Bytes DeviceStream() {
    // fakeMode is a whole ClientMode message repeated through the over-long payload; if the
    // inspector read into that payload, extra "mode 1x1@1" lines would appear.
    const Bytes fakeMode = BuildClientModeMessage({1, 1, 1});
    Bytes overLongPayload;
    while (overLongPayload.size() < kHostReadMaxPayload + 1) {
        overLongPayload.insert(overLongPayload.end(), fakeMode.begin(), fakeMode.end());
    }
    // One byte over the limit makes this the shortest payload that is passed over.
    overLongPayload.resize(kHostReadMaxPayload + 1);
    return Cat({
        Frame(StreamMessageType::ClientName, Text("Galaxy Tab")),
        BuildClientModeMessage({2560, 1600, 120}),
        Frame(StreamMessageType::ClientMode, Bytes(8, 1)), // too short: ignored
        Frame(StreamMessageType::PeerVersion, Bytes{7, 0, 1, 2, '1', '2'}),
        InputMessage(),
        Frame(StreamMessageType::InputCaps, EncodeInputCaps({7, 4095, 10})),
        Frame(StreamMessageType::KeyCombo, EncodeKeyCombo({kKeyModifierCtrl, 0, {0x43}})),
        BuildClientCapsMessage(2),
        Frame(StreamMessageType::ClientCaps, Bytes{2, 0, 0}),                  // too short: ignored
        Frame(0x77, Bytes(3, 0)),                                              // unknown: ignored
        Frame(StreamMessageType::Input, overLongPayload),                      // passed over, whole
        Frame(StreamMessageType::ClientName, Bytes(kHostReadMaxPayload, 'n')), // at the limit
        BuildClientModeMessage({1280, 800, 60}),
    });
}

// The too-short ClientMode, the too-short ClientCaps, the unknown type and the over-long Input
// give no lines, while the name exactly at the limit is read.
const std::vector<std::string> kExpected = {
    "name Galaxy Tab",  "mode 2560x1600@120",
    "version 6",        "input 1",
    "caps 4095",        "combo 1",
    "clientcaps 2",     "name nnnnnnnnnnnnnnnn",
    "mode 1280x800@60",
};

// cuts are ascending offsets; each piece runs from the previous cut (or 0) to this one, and the
// last piece runs to the stream's end.
std::vector<std::string> InspectInPieces(const Bytes& stream, const std::vector<size_t>& cuts) {
    Dispatched seen;
    ClientMessageInspector inspector("USB", seen.Sinks());
    size_t start = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : stream.size();
        inspector.Inspect(std::span(stream).subspan(start, end - start));
        // A frame longer than the limit is passed over instead of held, so carry_ can never exceed
        // one header plus the limit.
        EXPECT_LE(inspector.CarriedBytes(), kFrameHeaderSize + kHostReadMaxPayload);
        start = end;
    }
    // The stream ends on a message boundary, so nothing may be left held.
    EXPECT_EQ(inspector.CarriedBytes(), 0u);
    return seen.events;
}

TEST(ClientMessageInspector, DispatchesWhateverTheReadsLookLike) {
    const Bytes stream = DeviceStream();
    EXPECT_EQ(InspectInPieces(stream, {}), kExpected);
    // Every split inside the messages before the long ones, and around each message end.
    const std::vector<size_t> ends = stream_testing::MessageEnds(stream);
    // Every single cut position from byte 1 to three bytes past ends[6].
    for (size_t cut = 1; cut < ends[6] + 3; ++cut) {
        ASSERT_EQ(InspectInPieces(stream, {cut}), kExpected) << cut;
    }
    for (const size_t end : ends) {
        // Cuts from four bytes before to five after each message end, clipped to the stream's
        // length.
        for (size_t cut = end - 4; cut < std::min(end + 6, stream.size()); ++cut) {
            ASSERT_EQ(InspectInPieces(stream, {cut}), kExpected) << cut;
        }
    }
}

TEST(ClientMessageInspector, RandomReadSizes) {
    const Bytes stream = DeviceStream();
    // A fixed seed keeps the cut positions the same on every run.
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t pos = 0;;) {
            // Odd rounds use reads of 1 to 64 bytes, so messages are split and carried often; even
            // rounds use reads of up to 40000 bytes, so the over-long message spans a few large
            // reads.
            pos += 1 + random() % (round % 2 ? 64 : 40000);
            if (pos >= stream.size()) break;
            cuts.push_back(pos);
        }
        ASSERT_EQ(InspectInPieces(stream, cuts), kExpected) << round;
    }
}

TEST(ClientMessageInspector, OverLongMessageIsLoggedOncePerSession) {
    ScopedLogCapture log;
    Dispatched seen;
    ClientMessageInspector inspector("WiFi", seen.Sinks());
    const Bytes overLong = Frame(StreamMessageType::Input, Bytes(kHostReadMaxPayload + 1, 0));
    // Two over-long messages in a row; the second must not log again.
    inspector.Inspect(overLong);
    inspector.Inspect(overLong);
    // A whole message after them is still read, which shows the walk stayed in step.
    inspector.Inspect(BuildClientCapsMessage(1));
    EXPECT_EQ(seen.events, std::vector<std::string>{"clientcaps 1"});
    EXPECT_EQ(log.Text(), "[bridge] WiFi: device message type 0x10 of 65537 B is longer than the "
                          "host reads (65536 B) — relayed, not read\n");
}

TEST(ClientMessageInspector, EmptySinksLeaveTheirMessagesUnread) {
    ClientMessageInspector inspector("USB", ClientMessageSinks{});
    // With no sink set, each message is dropped and nothing is held.
    inspector.Inspect(DeviceStream()); // nothing to call, nothing held
    EXPECT_EQ(inspector.CarriedBytes(), 0u);

    // A gate-less session: the mode still goes to the mode guard, PeerVersion to nobody.
    Dispatched seen;
    ClientMessageSinks sinks = seen.Sinks();
    // A cleared sink only drops its own type; the ClientMode after it still arrives.
    sinks.peer_version = nullptr;
    ClientMessageInspector partial("USB", std::move(sinks));
    partial.Inspect(Cat({Frame(StreamMessageType::PeerVersion, Bytes{7, 0, 1, 0}),
                         BuildClientModeMessage({800, 600, 60})}));
    EXPECT_EQ(seen.events, std::vector<std::string>{"mode 800x600@60"});
}

TEST(ClientMessageInspector, UndecodablePayloadsAreDropped) {
    Dispatched seen;
    ClientMessageInspector inspector("USB", seen.Sinks());
    // An Input payload of 1 byte, an InputCaps payload of 2 bytes and an empty KeyCombo payload
    // each fail to decode, so no sink is called.
    inspector.Inspect(Cat({Frame(StreamMessageType::Input, Bytes{1}),
                           Frame(StreamMessageType::InputCaps, Bytes{1, 2}),
                           Frame(StreamMessageType::KeyCombo, Bytes{})}));
    EXPECT_TRUE(seen.events.empty());
}

} // namespace
} // namespace quillspring
