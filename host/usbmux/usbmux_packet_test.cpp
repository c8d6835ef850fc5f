// The two requests byte for byte, and the reply framing's limits.
#include "host/usbmux/usbmux_packet.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/usbmux/testing/usbmux_replies.h"
#include "host/usbmux/usbmux_plist.h"

namespace quillspring {
namespace {

using testing::ReplyHeader;
using testing::ReplyPacket;

// Joins header bytes and payload text into the buffer that BuildUsbmuxPacket is expected to
// return.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> header, std::string_view text) {
    std::vector<uint8_t> bytes(header);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// The fixed plist framing that WrapPlist writes around every request body.
constexpr std::string_view kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                        "<plist version=\"1.0\">\n"
                                        "<dict>\n";
// The client identification lines that UsbmuxClientKeys appends to each request.
constexpr std::string_view kClientKeys = "\t<key>ClientVersionString</key>\n"
                                         "\t<string>quillspring-host</string>\n"
                                         "\t<key>ProgName</key>\n"
                                         "\t<string>quillspringhost</string>\n"
                                         "\t<key>kLibUSBMuxVersion</key>\n"
                                         "\t<integer>3</integer>\n";
constexpr std::string_view kPlistTail = "</dict>\n</plist>\n";

TEST(UsbmuxRequests, ListDevicesGoldenBytes) {
    const std::string text = std::string(kPlistHead) +
                             "\t<key>MessageType</key>\n"
                             "\t<string>ListDevices</string>\n" +
                             std::string(kClientKeys) + std::string(kPlistTail);
    // 432 is 0x1b0, hence b0 01 00 00: the 16-byte header plus a 416-byte payload.
    const std::vector<uint8_t> expected = Bytes(
        {
            0xb0, 0x01, 0x00, 0x00, // total length 432 = 16 + payload
            0x01, 0x00, 0x00, 0x00, // version 1
            0x08, 0x00, 0x00, 0x00, // message type 8: property list
            0x01, 0x00, 0x00, 0x00, // tag 1: ListDevices
        },
        text);
    EXPECT_EQ(BuildUsbmuxPacket(BuildListDevicesMessage(), kUsbmuxListDevicesTag), expected);
}

// Checks that the Connect port is written byte-swapped, not as given.
TEST(UsbmuxRequests, ConnectGoldenBytesSwapThePort) {
    const std::string text = std::string(kPlistHead) +
                             "\t<key>MessageType</key>\n"
                             "\t<string>Connect</string>\n"
                             "\t<key>DeviceID</key>\n"
                             "\t<integer>7</integer>\n"
                             "\t<key>PortNumber</key>\n"
                             "\t<integer>12394</integer>\n" + // 27184 = 0x6a30 -> 0x306a
                             std::string(kClientKeys) +
                             std::string(kPlistTail);
    // 520 is 0x208: the header plus a 504-byte payload, 88 bytes more than ListDevices for the
    // DeviceID and PortNumber lines less the shorter message type.
    const std::vector<uint8_t> expected = Bytes(
        {
            0x08, 0x02, 0x00, 0x00, // total length 520
            0x01, 0x00, 0x00, 0x00, // version 1
            0x08, 0x00, 0x00, 0x00, // property list
            0x02, 0x00, 0x00, 0x00, // tag 2: Connect
        },
        text);
    EXPECT_EQ(BuildUsbmuxPacket(BuildConnectMessage(7, 27184), kUsbmuxConnectTag), expected);
}

// Port 1 swaps to 0x0100 = 256 and 0xff00 swaps to 0x00ff = 255; the negative id is written with
// its sign.
TEST(UsbmuxRequests, ConnectWritesNegativeIdsAndExtremePorts) {
    EXPECT_NE(BuildConnectMessage(-5, 1).find("<integer>-5</integer>\n\t<key>PortNumber</key>\n"
                                              "\t<integer>256</integer>"),
              std::string::npos);
    EXPECT_NE(BuildConnectMessage(1, 0xff00).find("<integer>255</integer>"), std::string::npos);
}

// Each prefix is short either of the 16-byte header or of the declared total, so each one must
// report NeedMore; only the whole reply is Complete.
TEST(UsbmuxFrames, EveryPrefixOfAReplyNeedsMore) {
    // The last reply is a bare header with total length 16, so every one of its prefixes is
    // shorter than a header.
    const std::vector<std::vector<uint8_t>> replies = {
        ReplyPacket(testing::DeviceListPlist({{5, "00008103-0001", "USB"}},
                                             testing::DeviceListLayout::Nested),
                    1),
        ReplyPacket(testing::ConnectResultPlist(0), 2),
        ReplyHeader(16, 1),
    };
    for (const std::vector<uint8_t>& reply : replies) {
        for (size_t n = 0; n < reply.size(); ++n) {
            const UsbmuxFrame frame = ReadUsbmuxFrame(std::span(reply).first(n));
            ASSERT_EQ(frame.status, UsbmuxFrameStatus::NeedMore) << "prefix " << n;
        }
        const UsbmuxFrame whole = ReadUsbmuxFrame(reply);
        ASSERT_EQ(whole.status, UsbmuxFrameStatus::Complete);
        // These check that the frame covers the reply exactly and that the payload excludes the
        // header.
        EXPECT_EQ(whole.used, reply.size());
        EXPECT_EQ(whole.payload.size(), reply.size() - 16);
    }
}

// Each case gives a header alone as input. Lengths below 16 or above 0x800000 are Invalid, 16 is a
// complete empty packet, and any larger valid length needs more bytes.
TEST(UsbmuxFrames, TotalLengthLimits) {
    struct Case {
        uint32_t total;
        UsbmuxFrameStatus status; // with the header alone
    };
    const Case cases[] = {
        {0, UsbmuxFrameStatus::Invalid},          {15, UsbmuxFrameStatus::Invalid},
        {16, UsbmuxFrameStatus::Complete},        {17, UsbmuxFrameStatus::NeedMore},
        {0x800000, UsbmuxFrameStatus::NeedMore},  {0x800001, UsbmuxFrameStatus::Invalid},
        {0xffffffff, UsbmuxFrameStatus::Invalid},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> header = ReplyHeader(c.total, 1);
        EXPECT_EQ(ReadUsbmuxFrame(header).status, c.status) << c.total;
        // DecodeUsbmuxHeader must accept exactly the lengths that the frame reader does not call
        // Invalid.
        EXPECT_EQ(DecodeUsbmuxHeader(std::span(header).first<16>()).has_value(),
                  c.status != UsbmuxFrameStatus::Invalid)
            << c.total;
    }
}

// Two packets back to back: the reader stops at the first, and used tells the caller where the
// second begins.
TEST(UsbmuxFrames, ReadsOnlyTheFirstOfTwoPackets) {
    std::vector<uint8_t> stream = ReplyPacket("abc", 9);
    const std::vector<uint8_t> second = ReplyPacket("defgh", 10);
    stream.insert(stream.end(), second.begin(), second.end());
    const UsbmuxFrame frame = ReadUsbmuxFrame(stream);
    ASSERT_EQ(frame.status, UsbmuxFrameStatus::Complete);
    // 19 is the 16 header bytes plus the 3 bytes of "abc".
    EXPECT_EQ(frame.used, 19u);
    EXPECT_EQ(frame.payload, "abc");
    // Version, type and tag are reported as read, even though ReadUsbmuxFrame never checks them.
    EXPECT_EQ(frame.header.version, 1u);
    EXPECT_EQ(frame.header.messageType, 8u);
    EXPECT_EQ(frame.header.tag, 9u);
}

} // namespace
} // namespace quillspring
