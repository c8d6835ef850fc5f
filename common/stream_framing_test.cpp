/*
 * Checks the five-byte frame header (a type byte, then a little-endian u32 payload length) and how
 * ReadFrame reports a message: Complete with the bytes it used, NeedMore while any part is
 * missing, and Invalid as soon as a header declares more than the cap.
 */
#include "common/stream_framing.h"

#include <gtest/gtest.h>

namespace quillspring {
namespace {

TEST(StreamFraming, HeaderIsTypeThenLittleEndianLength) {
    // 0x00012345 is written least significant byte first, 45 23 01 00, after the type byte 0x15.
    const auto header = EncodeFrameHeader(0x15, 0x00012345);
    const std::array<uint8_t, 5> expected = {0x15, 0x45, 0x23, 0x01, 0x00};
    EXPECT_EQ(header, expected);
    const FrameHeader decoded = DecodeFrameHeader(header);
    EXPECT_EQ(decoded.type, 0x15);
    EXPECT_EQ(decoded.length, 0x00012345u);
}

TEST(StreamFraming, ReadsAWholeMessageAndTellsTheBytesItUsed) {
    std::vector<uint8_t> bytes =
        MakeFrame(StreamMessageType::ClientCaps, std::vector<uint8_t>{1, 2, 3, 4});
    // This byte belongs to no message, so used is 5 header bytes plus 4 payload bytes, 9, and the
    // byte stays for the next read.
    bytes.push_back(0x07); // the start of the next message
    const FrameView view = ReadFrame(bytes, kDriverMaxPayload);
    ASSERT_EQ(view.status, FrameStatus::Complete);
    EXPECT_EQ(view.type, 21);
    EXPECT_EQ(view.used, 9u);
    EXPECT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()),
              (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(StreamFraming, EveryPrefixNeedsMore) {
    const std::vector<uint8_t> whole =
        MakeFrame(StreamMessageType::Viewport, std::vector<uint8_t>(8, 0xAB));
    // The message is 13 bytes, so n runs 0 through 12: empty input, partial headers, the bare
    // header and every partial payload.
    for (size_t n = 0; n < whole.size(); ++n) {
        EXPECT_EQ(ReadFrame(std::span(whole).first(n), kDriverMaxPayload).status,
                  FrameStatus::NeedMore)
            << n;
    }
    EXPECT_EQ(ReadFrame(whole, kDriverMaxPayload).status, FrameStatus::Complete);
}

TEST(StreamFraming, EmptyPayloadIsCompleteAfterTheHeader) {
    const std::vector<uint8_t> bytes = MakeFrame(StreamMessageType::KeyframeRequest);
    // Type 5 with a zero length, and nothing after the header.
    ASSERT_EQ(bytes, (std::vector<uint8_t>{5, 0, 0, 0, 0}));
    const FrameView view = ReadFrame(bytes, kDriverMaxPayload);
    EXPECT_EQ(view.status, FrameStatus::Complete);
    EXPECT_EQ(view.used, 5u);
    EXPECT_TRUE(view.payload.empty());
}

// The cap is judged from the header alone, before any payload has arrived.
TEST(StreamFraming, LengthCapIsInclusive) {
    struct Case {
        uint32_t length;
        uint32_t cap;
        FrameStatus status;
    };
    // Each case is a header with no payload: a length at the cap still waits for its payload, one
    // past it is refused at once, and the first two cases pin kDriverMaxPayload at 0x100000.
    const Case cases[] = {
        {0x100000, kDriverMaxPayload, FrameStatus::NeedMore},
        {0x100001, kDriverMaxPayload, FrameStatus::Invalid},
        {0xFFFFFFFF, kDriverMaxPayload, FrameStatus::Invalid},
        {0x10000, 0x10000, FrameStatus::NeedMore},
        {0x10001, 0x10000, FrameStatus::Invalid},
    };
    for (const Case& c : cases) {
        const auto header = EncodeFrameHeader(3, c.length);
        EXPECT_EQ(ReadFrame(header, c.cap).status, c.status) << c.length;
    }
    std::vector<uint8_t> biggest =
        MakeFrame(StreamMessageType::Input, std::vector<uint8_t>(kDriverMaxPayload, 0));
    EXPECT_EQ(ReadFrame(biggest, kDriverMaxPayload).status, FrameStatus::Complete);
}

} // namespace
} // namespace quillspring
