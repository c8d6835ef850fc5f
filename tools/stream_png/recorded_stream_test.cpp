/*
 * Tests ReadRecordedStream on a recording built with the stream message builders. It holds one
 * Hello, a small VideoFrame, a 40000-byte unit sent as FrameChunk pieces and a cursor position,
 * and the same bytes are then read again cut short.
 */
#include "tools/stream_png/recorded_stream.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

// Builds a whole VideoFrame message and strips its frame header, leaving the payload that the
// FrameChunk pieces carry.
std::vector<uint8_t> VideoFramePayload(std::vector<uint8_t> unit) {
    std::vector<uint8_t> message;
    BuildVideoFrameMessage(message, 7, true, unit);
    return {message.begin() + kFrameHeaderSize, message.end()};
}

TEST(ReadRecordedStream, CollectsHellosAndWholeOrChunkedFrames) {
    std::vector<uint8_t> bytes;
    HelloMessage hello;
    hello.width = 1280;
    hello.height = 720;
    hello.encoderKind = 1;
    const auto helloMessage = BuildHelloMessage(hello);
    bytes.insert(bytes.end(), helloMessage.begin(), helloMessage.end());
    std::vector<uint8_t> small;
    BuildVideoFrameMessage(small, 1, true, std::vector<uint8_t>{0, 0, 0, 1, 0x67});
    bytes.insert(bytes.end(), small.begin(), small.end());
    const std::vector<uint8_t> bigUnit(40000, 0x42);
    const std::vector<uint8_t> bigPayload = VideoFramePayload(bigUnit);
    // Each pass sends the piece that starts at offset, so the payload goes out in ceil(size /
    // kFrameChunkPieceSize) pieces that the reader must join back into bigUnit.
    for (uint32_t offset = 0; offset < bigPayload.size(); offset += kFrameChunkPieceSize) {
        const auto piece = BuildFrameChunkMessage(bigPayload, 3, offset);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    AppendFrame(bytes, StreamMessageType::CursorPosition,
                BuildCursorPositionPayload(1, 2, 3, true, 4));

    const RecordedStream stream = ReadRecordedStream(bytes);
    EXPECT_EQ(stream.error, "");
    ASSERT_EQ(stream.hellos.size(), 1u);
    EXPECT_EQ(stream.hellos[0].width, 1280u);
    ASSERT_EQ(stream.accessUnits.size(), 2u);
    EXPECT_EQ(stream.accessUnits[0], (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
    EXPECT_EQ(stream.accessUnits[1], bigUnit);
    EXPECT_EQ(stream.cursorPositions, 1u);

    // Dropping the last three bytes cuts off the final cursor message, so the read stops with
    // NeedMore. Only the error text is checked on this second read.
    bytes.resize(bytes.size() - 3);
    EXPECT_EQ(ReadRecordedStream(bytes).error, "the recording ends inside a message");
}

} // namespace
} // namespace quillspring
