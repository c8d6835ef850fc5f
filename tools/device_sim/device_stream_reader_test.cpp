/*
 * Exercises DeviceStreamReader with streams built by the real message builders. One test relays a
 * full session, with host messages spliced between the pieces of a chunked frame. It feeds that
 * session whole, cut once at offsets 97 bytes apart, and one byte at a time, and expects the same
 * eleven messages each way. A table of fault cases pairs malformed or misplaced streams with the
 * expectations they violate, and checks that the reader refuses each one and everything after it.
 * Further tests cover requested audio and a stream that ends mid-message.
 */
#include "tools/device_sim/device_stream_reader.h"

#include <gtest/gtest.h>

#include "common/input_messages.h"
#include "host/stream/host_messages.h"

namespace quillspring::device_sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Concatenates parts in order; an empty list gives an empty stream.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A whole VideoFrame message whose access unit is size bytes of fill. The tests can then compare
// the emitted frame with Bytes(size, fill).
Bytes VideoFrame(uint64_t time, bool key, size_t size, uint8_t fill) {
    Bytes message;
    BuildVideoFrameMessage(message, time, key, Bytes(size, fill));
    return message;
}

// The pieces of a frame of `size` access-unit bytes, as the driver sends them to a device that
// asked for chunks.
std::vector<Bytes> Chunks(uint32_t seq, uint64_t time, size_t size) {
    // The pieces carry the VideoFrame payload without its frame header, each starting at a
    // multiple of kFrameChunkPieceSize. The tests rely on 40000 access-unit bytes giving three
    // pieces and 20000 giving two.
    const Bytes message = VideoFrame(time, true, size, 0x5A);
    const Bytes payload(message.begin() + kFrameHeaderSize, message.end());
    std::vector<Bytes> pieces;
    for (uint32_t offset = 0; offset < payload.size(); offset += kFrameChunkPieceSize) {
        pieces.push_back(BuildFrameChunkMessage(payload, seq, offset));
    }
    return pieces;
}

// A well-formed Software-encoder Hello. It is used in streams and as the probe fed after a fault.
Bytes Hello(uint32_t width, uint32_t height) {
    HelloMessage hello;
    hello.encoderKind = static_cast<uint8_t>(EncoderKind::Software);
    hello.width = width;
    hello.height = height;
    hello.fpsNum = 60;
    hello.fpsDen = 1;
    hello.qpcFrequency = 10000000;
    return BuildHelloMessage(hello);
}

struct Collected {
    std::vector<DeviceMessage> messages;
    std::vector<Bytes> frames; // access units, copied out of the sink
};

// The lambda holds c by reference, so c must outlive every Feed that uses this sink. Access units
// are copied because data points into the reader's buffers.
DeviceStreamReader::Sink Collect(Collected& c) {
    return [&c](const DeviceMessage& m) {
        c.messages.push_back(m);
        if (const auto* f = std::get_if<ReceivedVideoFrame>(&m)) {
            c.frames.emplace_back(f->data.begin(), f->data.end());
        }
    };
}

// A session as the host relays it: driver messages with the host's spliced between them, a large
// frame in pieces with host messages between the pieces.
Bytes RelayedStream() {
    // Three pieces of a 40000-byte frame with seq 1 and capture time 2000. A TimeSync reply and a
    // DriverStatus are placed between them.
    const std::vector<Bytes> pieces = Chunks(1, 2000, 40000);
    // Thirteen messages on the wire become eleven received ones, since the three pieces yield a
    // single frame emitted after the third piece.
    return Cat({MakeHostTransportsMessage(0), Hello(1920, 1080), MakeHostPeerVersion({}),
                BuildDisplayIdMessage(Guid{}), BuildAdvisoryMessage({1, 3, 8, 0}),
                MakeForegroundAppMessage("notepad.exe"), VideoFrame(1000, true, 300, 0x11),
                pieces[0], BuildTimeSyncReplyMessage(5, 6), pieces[1], MakeDriverStatusMessage(0),
                pieces[2], MakeByeMessage()});
}

TEST(DeviceStreamReader, ReadsARelayedStreamWhateverHowItIsCut) {
    const Bytes stream = RelayedStream();
    // Whole, then cut at every offset into two reads, then byte by byte.
    std::vector<std::vector<size_t>> cuts = {{}};
    // One cut every 97 bytes, each giving a two-read run. The last entry cuts at every byte.
    for (size_t at = 1; at < stream.size(); at += 97) cuts.push_back({at});
    std::vector<size_t> every;
    for (size_t at = 1; at < stream.size(); ++at) every.push_back(at);
    cuts.push_back(every);
    for (const auto& points : cuts) {
        // {} expects host messages and no audio, which matches this stream.
        DeviceStreamReader reader({});
        Collected c;
        size_t from = 0;
        std::vector<size_t> ends = points;
        ends.push_back(stream.size());
        for (size_t to : ends) {
            // Each slice gets a fresh sink bound to the same Collected, so messages accumulate
            // across reads.
            ASSERT_TRUE(reader.Feed(std::span(stream).subspan(from, to - from), Collect(c)))
                << reader.Fault();
            from = to;
        }
        // Finish passes only if the last read left no partial message.
        ASSERT_TRUE(reader.Finish());
        ASSERT_EQ(c.messages.size(), 11u);
        EXPECT_EQ(std::get<ReceivedHostTransports>(c.messages[0]).value, 0u);
        EXPECT_EQ(std::get<HelloMessage>(c.messages[1]).width, 1920u);
        EXPECT_EQ(std::get<PeerVersionInfo>(c.messages[2]).text, "1.0.17");
        EXPECT_EQ(std::get<ReceivedForegroundApp>(c.messages[5]).name, "notepad.exe");
        // Index 7 is the TimeSync reply because it is emitted at once while the chunked frame is
        // still open. The frame itself lands at index 9, after DriverStatus.
        EXPECT_EQ(std::get<TimeSyncReply>(c.messages[7]).driverCounter, 6u);
        EXPECT_EQ(std::get<ReceivedDriverStatus>(c.messages[8]).value, 0u);
        const auto& chunked = std::get<ReceivedVideoFrame>(c.messages[9]);
        EXPECT_TRUE(chunked.fromChunks);
        EXPECT_EQ(chunked.captureTime, 2000u);
        ASSERT_EQ(c.frames.size(), 2u);
        EXPECT_EQ(c.frames[0], Bytes(300, 0x11));
        EXPECT_EQ(c.frames[1], Bytes(40000, 0x5A));
        EXPECT_TRUE(std::holds_alternative<ReceivedBye>(c.messages[10]));
    }
}

// A stream the reader must refuse, with the expectations it is read under; what labels the
// failure.
struct FaultCase {
    const char* what;
    Bytes stream;
    StreamExpectations expect;
};

// An AudioFrame as the host builds it: timestamp, 0, flag 0, codec, 0, rate, unit.
Bytes AudioFrame(uint8_t codec, uint32_t rate, size_t unit) {
    // Sixteen header bytes, with the rate written low byte first. ReadsAudioFramesItAskedFor
    // expects the first eight back as one u64 timestamp.
    Bytes payload{0x08,
                  0x07,
                  0x06,
                  0x05,
                  0x04,
                  0x03,
                  0x02,
                  0x01,
                  0,
                  0,
                  codec,
                  0,
                  static_cast<uint8_t>(rate),
                  static_cast<uint8_t>(rate >> 8),
                  static_cast<uint8_t>(rate >> 16),
                  static_cast<uint8_t>(rate >> 24)};
    // The access unit is unit bytes of 0x21. With unit 0 the payload is only the header, which
    // ParseAudioFrame refuses.
    payload.resize(payload.size() + unit, 0x21);
    return MakeFrame(StreamMessageType::AudioFrame, payload);
}

std::vector<FaultCase> FaultCases() {
    // Two chunked frames with different seqs, so a piece of one can be placed where the other's
    // belongs.
    const std::vector<Bytes> pieces = Chunks(3, 1, 20000);
    const std::vector<Bytes> next = Chunks(4, 2, 20000);
    Bytes long_hello = Hello(1, 1);
    // Byte 1 of the built Hello is overwritten and a zero byte appended, giving the Hello with a
    // byte too many that the case names.
    long_hello[1] = 33;
    long_hello.push_back(0);
    // Only a header, announcing one byte over kMaxPayload. The reader must refuse it without
    // waiting for a payload.
    const auto oversized = EncodeFrameHeader(3, DeviceStreamReader::kMaxPayload + 1);
    Bytes bad_status = MakeDriverStatusMessage(0);
    // Setting byte 5 to 3 gives the DriverStatus of 3 the case names, outside the accepted 0 and
    // 4.
    bad_status[5] = 3;
    return {
        {"a type no party sends to devices",
         MakeFrame(StreamMessageType::ClientMode, Bytes(12)),
         {}},
        {"a Hello with a byte too many", long_hello, {}},
        {"a TimeSync reply of 15 bytes", MakeFrame(StreamMessageType::TimeSync, Bytes(15)), {}},
        {"an Advisory of 5 bytes", MakeFrame(StreamMessageType::Advisory, Bytes(5)), {}},
        {"a DisplayId of 15 bytes", MakeFrame(StreamMessageType::DisplayId, Bytes(15)), {}},
        {"a VideoFrame without an access unit",
         MakeFrame(StreamMessageType::VideoFrame, Bytes(12)),
         {}},
        {"a DriverStatus of 3", bad_status, {}},
        {"a Bye with a payload", MakeFrame(StreamMessageType::Bye, Bytes(1)), {}},
        {"a ForegroundApp with a control byte",
         MakeFrame(StreamMessageType::ForegroundApp, Bytes{'a', 9}),
         {}},
        {"a PeerVersion whose text runs past its end",
         MakeFrame(StreamMessageType::PeerVersion, Bytes{2, 0, 1, 9, 'x'}),
         {}},
        {"audio nobody asked for", MakeFrame(StreamMessageType::AudioFrame, Bytes(8)), {}},
        {"an AudioFrame shorter than its header",
         MakeFrame(StreamMessageType::AudioFrame, Bytes(15)),
         {true, true}},
        {"an AudioFrame of another codec", AudioFrame(3, 48000, 2), {true, true}},
        {"an AudioFrame at rate 0", AudioFrame(2, 0, 2), {true, true}},
        {"an AudioFrame without an access unit", AudioFrame(2, 48000, 0), {true, true}},
        {"a host message on the driver's own port", MakeByeMessage(), {false, false}},
        {"the host's placeholder on the driver's own port", MakeSizelessHello(10), {false, false}},
        {"a new chunked frame before the last one ended", Cat({pieces[0], next[0]}), {}},
        {"a whole frame inside a chunked one", Cat({pieces[0], VideoFrame(1, true, 10, 1)}), {}},
        {"a piece that does not continue its frame", Cat({pieces[0], next[1]}), {}},
        {"a header announcing more than any message",
         Bytes(oversized.begin(), oversized.end()),
         {}},
    };
}

TEST(DeviceStreamReader, ReadsAudioFramesItAskedFor) {
    // {true, true} allows both host messages and audio.
    DeviceStreamReader reader({true, true});
    Collected c;
    std::vector<ReceivedAudioFrame> audio;
    ASSERT_TRUE(reader.Feed(AudioFrame(2, 44100, 5), [&](const DeviceMessage& m) {
        if (auto* a = std::get_if<ReceivedAudioFrame>(&m)) audio.push_back(*a);
    }));
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].timestamp, 0x0102030405060708u);
    EXPECT_EQ(audio[0].rate, 44100u);
    EXPECT_EQ(audio[0].unit_bytes, 5u);
    // 21 is the 16-byte header plus the 5-byte unit.
    EXPECT_EQ(audio[0].bytes, 21u);
}

TEST(DeviceStreamReader, RefusesWhatTheHostOrDriverMayNotSend) {
    for (const FaultCase& fault : FaultCases()) {
        DeviceStreamReader reader(fault.expect);
        Collected c;
        EXPECT_FALSE(reader.Feed(fault.stream, Collect(c))) << fault.what;
        EXPECT_FALSE(reader.Fault().empty()) << fault.what;
        // Nothing is taken after a fault.
        EXPECT_FALSE(reader.Feed(Hello(1, 1), Collect(c))) << fault.what;
    }
}

TEST(DeviceStreamReader, AStreamCutInsideAMessageIsAFault) {
    const Bytes frame = VideoFrame(1, true, 100, 7);
    DeviceStreamReader reader({});
    Collected c;
    // 50 bytes stop inside the frame. Feed succeeds but holds them, and InsideVideoFrame reports
    // the partial VideoFrame.
    ASSERT_TRUE(reader.Feed(std::span(frame).first(50), Collect(c)));
    EXPECT_TRUE(reader.InsideVideoFrame());
    EXPECT_FALSE(reader.Finish());
    EXPECT_NE(reader.Fault().find("ended inside a message"), std::string::npos);

    // Between the pieces of a chunked frame the device is inside it too.
    DeviceStreamReader chunked({});
    // Chunks is called twice with the same arguments to get identical pieces. The first piece
    // opens the frame and the second completes it.
    ASSERT_TRUE(chunked.Feed(Chunks(0, 1, 20000)[0], Collect(c)));
    EXPECT_TRUE(chunked.InsideVideoFrame());
    ASSERT_TRUE(chunked.Feed(Chunks(0, 1, 20000)[1], Collect(c)));
    EXPECT_FALSE(chunked.InsideVideoFrame());
}

} // namespace
} // namespace quillspring::device_sim
