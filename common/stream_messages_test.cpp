/*
 * Tests the message layer in three parts. The first is the driver-to-device messages, checked
 * against hand-written golden bytes, against ReadFrame's framing for every truncation, and by
 * parsers reading back what builders wrote. The second is the flags byte of the advisory message
 * and how each device-to-driver parser treats payloads that are short or too long. The third is
 * the splitting of long payloads into frame chunks and their reassembly by FrameChunkAssembler,
 * including the piece sequences it must refuse. The goldens show each frame as one type byte
 * followed by a little-endian 32-bit payload length; PayloadOf strips that header before
 * payload-only parsers are called.
 */
#include "common/stream_messages.h"

#include <gtest/gtest.h>
#include <random>

namespace quillspring {
namespace {

// Each int is narrowed to its low 8 bits, so byte tables can be written as plain int literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The message must hold at least kFrameHeaderSize bytes, or the subspan offset runs past its end.
std::span<const uint8_t> PayloadOf(const std::vector<uint8_t>& message) {
    return std::span(message).subspan(kFrameHeaderSize);
}

// The container id of display slot 0.
const Guid kSlot0Id{0x72D0952D, 0x1DFD, 0x4C10, {0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x00}};

// Pairs what a builder produced with the expected encoding written out by hand; name labels the
// failure.
struct Golden {
    const char* name;
    std::vector<uint8_t> built;
    std::vector<uint8_t> expected;
};

// All multi-byte fields are little-endian. For example, width 1920 = 0x0780 is written 80 07 00
// 00, and bitrate 20000000 = 0x01312D00 is written 00 2D 31 01.
std::vector<Golden> DriverMessageGoldens() {
    HelloMessage hello;
    hello.isHevc = true;
    hello.encoderKind = static_cast<uint8_t>(EncoderKind::Software);
    hello.width = 1920;
    hello.height = 1080;
    hello.fpsNum = 60;
    hello.fpsDen = 1;
    hello.bitrateBps = 20000000;
    hello.qpcFrequency = 10000000;
    std::vector<uint8_t> videoFrame;
    // The capture time comes out byte-reversed in the expected bytes, 08 down to 01, which pins
    // its little-endian order.
    BuildVideoFrameMessage(videoFrame, 0x0102030405060708, true, Bytes({0, 0, 0, 1, 0x65}));
    // One 1×1 cursor pixel, four bytes in B, G, R, A order.
    const std::vector<uint8_t> pixel = {0x10, 0x20, 0x30, 0x40};
    return {
        {"Hello", BuildHelloMessage(hello),
         Bytes({0x01, 0x20, 0x00, 0x00, 0x00,                      // type 1, length 32
                0x02,                                              // version
                0x01,                                              // isHevc
                0x00,                                              // flags
                0x03,                                              // encoderKind: software
                0x80, 0x07, 0x00, 0x00,                            // width 1920
                0x38, 0x04, 0x00, 0x00,                            // height 1080
                0x3C, 0x00, 0x00, 0x00,                            // fpsNum 60
                0x01, 0x00, 0x00, 0x00,                            // fpsDen 1
                0x00, 0x2D, 0x31, 0x01,                            // bitrateBps 20000000
                0x80, 0x96, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00})}, // qpcFrequency 10 MHz
        {"VideoFrame", videoFrame,
         Bytes({0x03, 0x11, 0x00, 0x00, 0x00,                   // type 3, length 12 + 5
                0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // capture time
                0x01, 0x00, 0x00, 0x00,                         // keyframe, 3 zero bytes
                0x00, 0x00, 0x00, 0x01, 0x65})},                // the access unit
        {"TimeSync reply", BuildTimeSyncReplyMessage(0x1122334455667788, 42),
         Bytes({0x06, 0x10, 0x00, 0x00, 0x00,                      // type 6, length 16
                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,    // the device's value
                0x2A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})}, // the driver's counter
        {"Advisory", BuildAdvisoryMessage({3, 3, 8, 0x03}),
         Bytes({0x08, 0x04, 0x00, 0x00, 0x00, // type 8, length 4
                0x03, 0x03, 0x08, 0x03})},    // active, threshold, ceiling, flags
        {"DisplayId", BuildDisplayIdMessage(kSlot0Id),
         Bytes({0x0B, 0x10, 0x00, 0x00, 0x00,                      // type 11, length 16
                0x2D, 0x95, 0xD0, 0x72, 0xFD, 0x1D, 0x10, 0x4C,    // Data1, Data2, Data3
                0xBF, 0xE9, 0x20, 0x2C, 0xA6, 0x8B, 0x54, 0x00})}, // Data4
        {"CursorShape",
         MakeFrame(StreamMessageType::CursorShape,
                   BuildCursorShapePayload({7, 0x03, 1, 1, 0, 0}, pixel)),
         Bytes({0x0E, 0x14, 0x00, 0x00, 0x00, // type 14, length 16 + 4
                0x07, 0x00, 0x00, 0x00,       // shapeId
                0x03, 0x00, 0x00, 0x00,       // flags, 3 zero bytes
                0x01, 0x00, 0x01, 0x00,       // width 1, height 1
                0x00, 0x00, 0x00, 0x00,       // hotX, hotY
                0x10, 0x20, 0x30, 0x40})},    // B, G, R, A
        {"CursorPosition",
         MakeFrame(StreamMessageType::CursorPosition,
                   BuildCursorPositionPayload(7, -2, 300, true, 0x0A0B)),
         Bytes({0x0F, 0x18, 0x00, 0x00, 0x00,                      // type 15, length 24
                0x07, 0x00, 0x00, 0x00,                            // shapeId
                0xFE, 0xFF, 0xFF, 0xFF,                            // x -2
                0x2C, 0x01, 0x00, 0x00,                            // y 300
                0x01, 0x00, 0x00, 0x00,                            // visible, 3 zero bytes
                0x0B, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})}, // time
        {"ViewportAck", BuildViewportAckMessage({0x1000, 0x2000, 0x8000, 0xFFFF}),
         Bytes({0x18, 0x08, 0x00, 0x00, 0x00, // type 24, length 8
                0x00, 0x10, 0x00, 0x20, 0x00, 0x80, 0xFF, 0xFF})},
    };
}

// EXPECT rather than ASSERT, so every mismatching message is reported in one run.
TEST(DriverMessages, GoldenBytes) {
    for (const Golden& g : DriverMessageGoldens()) {
        EXPECT_EQ(g.built, g.expected) << g.name;
    }
}

// Every strict prefix, from empty through header-only to one byte short, must ask for more. The
// whole message must be Complete with used equal to its size, so ReadFrame consumes exactly one
// frame and nothing after it.
TEST(DriverMessages, EveryPrefixOfEachMessageNeedsMore) {
    for (const Golden& g : DriverMessageGoldens()) {
        for (size_t n = 0; n < g.expected.size(); ++n) {
            ASSERT_EQ(ReadFrame(std::span(g.expected).first(n), kDriverMaxPayload).status,
                      FrameStatus::NeedMore)
                << g.name << " prefix " << n;
        }
        const FrameView view = ReadFrame(g.expected, kDriverMaxPayload);
        EXPECT_EQ(view.status, FrameStatus::Complete) << g.name;
        EXPECT_EQ(view.used, g.expected.size()) << g.name;
    }
}

TEST(DriverMessages, ParsersReadBackWhatBuildersWrote) {
    // A qpcFrequency of 0xFFFFFFFFFF needs more than 32 bits, so the round trip shows the field
    // keeps all 64.
    HelloMessage hello{2, false, 0, 1, 886, 1920, 60, 1, 20000000, 0xFFFFFFFFFFull};
    const auto helloMessage = BuildHelloMessage(hello);
    // 37 = 5 header bytes + 32 payload bytes.
    ASSERT_EQ(helloMessage.size(), 37u);
    EXPECT_EQ(ParseHello(PayloadOf(helloMessage)), hello);
    // The 32-byte payload minus its last byte must be refused.
    EXPECT_FALSE(ParseHello(std::span(helloMessage).subspan(5, 31)));

    EXPECT_EQ(ParseAdvisory(PayloadOf(BuildAdvisoryMessage({1, 3, 8, 0}))),
              (AdvisoryMessage{1, 3, 8, 0}));
    EXPECT_EQ(ParseDisplayId(PayloadOf(BuildDisplayIdMessage(kSlot0Id))), kSlot0Id);

    const auto reply = ParseTimeSyncReply(PayloadOf(BuildTimeSyncReplyMessage(5, 6)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->echoedDeviceTime, 5u);
    EXPECT_EQ(reply->driverCounter, 6u);

    std::vector<uint8_t> frame;
    BuildVideoFrameMessage(frame, 99, false, Bytes({1, 2, 3}));
    const auto video = ParseVideoFrame(PayloadOf(frame));
    ASSERT_TRUE(video);
    EXPECT_EQ(video->captureTime, 99u);
    EXPECT_FALSE(video->keyframe);
    EXPECT_EQ(video->data.size(), 3u);
    // An empty access unit is never sent.
    EXPECT_FALSE(ParseVideoFrame(std::vector<uint8_t>(12, 0)));

    // 24 = width 2 × height 3 × 4 bytes per pixel, matching the header below.
    const std::vector<uint8_t> pixels(2 * 3 * 4, 0x7F);
    const CursorShapeHeader shape{9, 0x01, 2, 3, 1, 2};
    const auto shapePayload = BuildCursorShapePayload(shape, pixels);
    const auto parsedShape = ParseCursorShape(shapePayload);
    ASSERT_TRUE(parsedShape);
    EXPECT_EQ(parsedShape->header, shape);
    EXPECT_EQ(parsedShape->pixels.size(), pixels.size());
    // One pixel byte short of width × height × 4 makes the builder return an empty payload.
    EXPECT_TRUE(BuildCursorShapePayload(shape, std::span(pixels).first(23)).empty());
    EXPECT_FALSE(ParseCursorShape(std::span(shapePayload).first(shapePayload.size() - 1)));

    // Negative coordinates survive the round trip. The golden above shows -2 as FE FF FF FF.
    const auto position = ParseCursorPosition(BuildCursorPositionPayload(3, -1, -1, false, 7));
    EXPECT_EQ(position, (CursorPositionMessage{3, -1, -1, false, 7}));

    const Viewport crop{1, 2, 3, 4};
    EXPECT_EQ(ParseViewport(PayloadOf(BuildViewportAckMessage(crop))), crop);
    EXPECT_EQ(UnpackViewport(PackViewport(crop)), crop);
    // kFullViewport must also survive packing, not just small values.
    EXPECT_EQ(UnpackViewport(PackViewport(kFullViewport)), kFullViewport);
}

// From the table, bit 0 is set when active reaches a nonzero threshold, and bit 1 when degraded.
// For example, 3/3 gives 1, 8/3 degraded gives 3, and 2/3 degraded gives 2.
TEST(DriverMessages, AdvisoryFlags) {
    struct Case {
        uint8_t active, threshold;
        bool degraded;
        uint8_t flags;
    };
    const Case cases[] = {
        {2, 3, false, 0}, {3, 3, false, 1}, {8, 3, true, 3},
        {2, 3, true, 2},  {5, 0, false, 0}, // threshold 0 never sets bit 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AdvisoryFlags(c.active, c.threshold, c.degraded), c.flags)
            << int(c.active) << "/" << int(c.threshold);
    }
}

// What the driver accepts from the device: too short is refused, longer uses the front.
TEST(DeviceMessages, AcceptanceByLength) {
    // 0x0438 = 1080, 0x0960 = 2400, 0x3C = 60. The four trailing 9s are ignored, while 11 bytes,
    // one short of 12, are refused.
    const auto mode16 = Bytes({0x38, 0x04, 0, 0, 0x60, 0x09, 0, 0, 0x3C, 0, 0, 0, 9, 9, 9, 9});
    EXPECT_EQ(ParseClientMode(mode16), (ClientModeRequest{1080, 2400, 60}));
    EXPECT_FALSE(ParseClientMode(std::span(mode16).first(11)));

    // Caps are four bytes: the extra 0xFF is ignored, and three bytes are refused.
    EXPECT_EQ(ParseClientCaps(Bytes({0x11, 0, 0, 0, 0xFF})), 0x11u);
    EXPECT_FALSE(ParseClientCaps(Bytes({0x11, 0, 0})));

    // Four 16-bit fields, eight bytes; a ninth is ignored and seven are refused.
    EXPECT_EQ(ParseViewport(Bytes({1, 0, 2, 0, 3, 0, 4, 0, 5})), (Viewport{1, 2, 3, 4}));
    EXPECT_FALSE(ParseViewport(Bytes({1, 0, 2, 0, 3, 0, 4})));

    // Unlike the parsers above, this one accepts exactly 8 bytes: both 0 and 9 are refused.
    EXPECT_EQ(ParseTimeSyncRequest(Bytes({1, 2, 3, 4, 5, 6, 7, 8})), 0x0807060504030201u);
    EXPECT_FALSE(ParseTimeSyncRequest({}));
    EXPECT_FALSE(ParseTimeSyncRequest(std::vector<uint8_t>(9, 0)));

    // A built client-mode payload is exactly the 12 bytes the parser needs.
    EXPECT_EQ(PayloadOf(BuildClientModeMessage({1080, 2400, 60})).size(), 12u);
    EXPECT_EQ(ParseClientMode(PayloadOf(BuildClientModeMessage({1, 2, 3}))),
              (ClientModeRequest{1, 2, 3}));
    EXPECT_EQ(ParseClientCaps(PayloadOf(BuildClientCapsMessage(0x15))), 0x15u);
    EXPECT_EQ(ParseTimeSyncRequest(PayloadOf(BuildTimeSyncRequestMessage(77))), 77u);
}

// Seeded mt19937 output, truncated to its low byte, gives reproducible bytes that differ between
// frames with different seeds.
std::vector<uint8_t> PatternPayload(size_t size, uint32_t seed) {
    std::vector<uint8_t> payload(size);
    std::mt19937 rng(seed);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(rng());
    return payload;
}

// One chunk per kFrameChunkPieceSize step of offset, so the count is size divided by the piece
// size, rounded up. An empty payload yields no chunks.
std::vector<std::vector<uint8_t>> Chunks(std::span<const uint8_t> payload, uint32_t frameSeq) {
    std::vector<std::vector<uint8_t>> chunks;
    for (uint32_t offset = 0; offset < payload.size(); offset += kFrameChunkPieceSize) {
        chunks.push_back(BuildFrameChunkMessage(payload, frameSeq, offset));
    }
    return chunks;
}

// Chunks are used only when the caps carry kClientCapsFrameChunk and the payload exceeds 16384
// bytes. Other caps bits and huge payloads alone do not trigger them.
TEST(FrameChunks, OnlyLongFramesForDevicesThatAskGoInPieces) {
    EXPECT_FALSE(SendsAsFrameChunks(kClientCapsFrameChunk, 16384));
    EXPECT_TRUE(SendsAsFrameChunks(kClientCapsFrameChunk, 16385));
    EXPECT_FALSE(SendsAsFrameChunks(kClientCapsHevc | kClientCapsHardwareCursor, 16385));
    EXPECT_FALSE(SendsAsFrameChunks(0, 1 << 20));
}

// 16385 = 16384 + 1. The first length field is 0x4010 = 16400, which is the 16-byte chunk header
// plus 16384 data bytes. The header holds frameSeq, totalLength, offset and a last flag, each in 4
// bytes.
TEST(FrameChunks, OneByteOverAPieceMakesTwoChunks) {
    const auto payload = PatternPayload(16385, 1);
    const auto chunks = Chunks(payload, 7);
    ASSERT_EQ(chunks.size(), 2u);
    // type 12, length 16 + 16384; frameSeq 7, totalLength 16385, offset 0, last 0
    EXPECT_EQ(
        std::vector<uint8_t>(chunks[0].begin(), chunks[0].begin() + 21),
        Bytes({0x0C, 0x10, 0x40, 0, 0, 7, 0, 0, 0, 0x01, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // type 12, length 16 + 1; frameSeq 7, totalLength 16385, offset 16384, last 1, the last byte
    EXPECT_EQ(chunks[1], Bytes({0x0C, 0x11, 0, 0,    0, 7, 0, 0, 0, 0x01, 0x40,
                                0,    0,    0, 0x40, 0, 0, 1, 0, 0, 0,    payload.back()}));
}

// A fixed seed keeps the 40 sizes reproducible. One assembler is reused for all frames, so a
// completed frame must leave nothing that disturbs the next.
TEST(FrameChunks, ReassembleByteExactlyForRandomSizes) {
    std::mt19937 rng(20240611);
    FrameChunkAssembler assembler;
    for (uint32_t seq = 0; seq < 40; ++seq) {
        // The +1 keeps every size at least 1, since an empty payload yields no chunks at all.
        const size_t size = 1 + rng() % (200 * 1024);
        const auto payload = PatternPayload(size, seq);
        const auto chunks = Chunks(payload, seq);
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto result = assembler.Add(PayloadOf(chunks[i]));
            // Only the final piece may report Complete; each earlier one must report Incomplete.
            ASSERT_EQ(result, i + 1 == chunks.size() ? FrameChunkAssembler::Result::Complete
                                                     : FrameChunkAssembler::Result::Incomplete)
                << size << " piece " << i;
        }
        EXPECT_EQ(assembler.FrameSeq(), seq);
        ASSERT_TRUE(std::equal(payload.begin(), payload.end(), assembler.Frame().begin(),
                               assembler.Frame().end()))
            << size;
    }
}

TEST(FrameChunks, AssemblerRefusesPiecesThatDoNotFollow) {
    // 40000 = 2 × 16384 + 7232, hence three pieces.
    const auto a = Chunks(PatternPayload(40000, 1), 1); // three pieces
    const auto b = Chunks(PatternPayload(40000, 2), 2);
    using R = FrameChunkAssembler::Result;
    struct Case {
        const char* name;
        std::vector<const std::vector<uint8_t>*> pieces;
        R last;
    };
    // A piece must start a frame or continue the current one at the next offset. A new frame's
    // first piece abandons an unfinished frame rather than failing.
    const Case cases[] = {
        {"in order", {&a[0], &a[1], &a[2]}, R::Complete},
        {"no start", {&a[1]}, R::Invalid},
        {"skips one", {&a[0], &a[2]}, R::Invalid},
        {"other frame's middle", {&a[0], &b[1]}, R::Invalid},
        {"restart drops the cut frame", {&a[0], &b[0], &b[1], &b[2]}, R::Complete},
    };
    for (const Case& c : cases) {
        // A fresh assembler per case, so one case's leftovers cannot change another's result.
        FrameChunkAssembler assembler;
        R result = R::Incomplete;
        for (const auto* piece : c.pieces) result = assembler.Add(PayloadOf(*piece));
        EXPECT_EQ(result, c.last) << c.name;
    }
    // An assembler built with 30000 refuses the first piece of this 40000-byte frame.
    FrameChunkAssembler small(30000);
    EXPECT_EQ(small.Add(PayloadOf(a[0])), R::Invalid);
    // A piece whose header contradicts its data.
    auto bad = a[0];
    // Dropping the last data byte leaves fewer bytes than the chunk header promises.
    bad.pop_back();
    EXPECT_FALSE(ParseFrameChunk(std::span(bad).subspan(kFrameHeaderSize)));
    auto lying = a[2];
    // Byte 12 of the chunk payload is the last flag, as the golden above shows. Clearing it on the
    // piece that reaches totalLength makes the header contradict its data.
    lying[kFrameHeaderSize + 12] = 0; // the last piece without its last flag
    EXPECT_FALSE(ParseFrameChunk(PayloadOf(lying)));
}

} // namespace
} // namespace quillspring
