// Reading the service's replies: device lists in both layouts, the Connect result, and the replies
// that must be refused.
#include "host/usbmux/usbmux_plist.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/usbmux/testing/usbmux_replies.h"
#include "host/usbmux/usbmux_client.h"

namespace quillspring {

// gtest uses this PrintTo, found by argument-dependent lookup in the device's namespace, to show
// records in failure messages.
void PrintTo(const UsbmuxDevice& d, std::ostream* os);

void PrintTo(const UsbmuxDevice& d, std::ostream* os) {
    *os << "{" << d.deviceId << ", \"" << d.serialNumber << "\", \"" << d.connectionType << "\"}";
}

namespace {

using testing::DeviceListLayout;
using testing::DeviceListPlist;
using testing::ListedDevice;

// A minimal plist without XML declaration or DOCTYPE; the parser needs only "<plist" and
// "</plist>" around the keys.
std::string Plist(const std::string& body) {
    return "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// Ids 9 and 12 share a serial, so the parser must key records by DeviceID, not by serial.
const std::vector<ListedDevice> kMixed = {
    {3, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", "USB"},
    {9, "00008103-001A2B3C4D5E6F70", "Network"},
    {12, "00008103-001A2B3C4D5E6F70", "USB"},
};

TEST(UsbmuxDeviceList, BothLayoutsGiveOneRecordPerDevice) {
    const std::vector<UsbmuxDevice> expected = {
        {3, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", "USB"},
        {9, "00008103-001A2B3C4D5E6F70", "Network"},
        {12, "00008103-001A2B3C4D5E6F70", "USB"},
    };
    // Both reply layouts must parse to the same three records in the same order.
    for (DeviceListLayout layout : {DeviceListLayout::Flat, DeviceListLayout::Nested}) {
        const auto devices = ParseUsbmuxDeviceList(DeviceListPlist(kMixed, layout));
        ASSERT_TRUE(devices.has_value());
        EXPECT_EQ(*devices, expected) << static_cast<int>(layout);
    }
}

// Each section reads only its own keys: device 1 gets no ConnectionType and device 2 gets no
// serial from the other section.
TEST(UsbmuxDeviceList, SectionsKeepTheirOwnFields) {
    // Two ids, each section with only what it holds itself.
    const std::string reply = Plist(
        "<key>DeviceID</key><integer>1</integer><key>SerialNumber</key><string>S1</string>"
        "<key>DeviceID</key><integer>2</integer><key>ConnectionType</key><string>USB</string>");
    const std::vector<UsbmuxDevice> expected = {{1, "S1", ""}, {2, "", "USB"}};
    EXPECT_EQ(ParseUsbmuxDeviceList(reply), expected);
}

// Three sections with id 4. The first sets ConnectionType to USB. In the second, "Network" is
// dropped but the serial "first" fills the empty field. In the third, "second" is dropped.
TEST(UsbmuxDeviceList, MergedSectionsKeepTheFirstValueOfEachField) {
    const std::string reply = Plist(
        "<key>DeviceID</key><integer>4</integer><key>ConnectionType</key><string>USB</string>"
        "<key>DeviceID</key><integer>4</integer><key>ConnectionType</key><string>Network</string>"
        "<key>SerialNumber</key><string>first</string>"
        "<key>DeviceID</key><integer>4</integer><key>SerialNumber</key><string>second</string>");
    const std::vector<UsbmuxDevice> expected = {{4, "first", "USB"}};
    EXPECT_EQ(ParseUsbmuxDeviceList(reply), expected);
}

// Parsing stops at the section holding only a <string>, so device 2 is never reached while device
// 1 is still returned.
TEST(UsbmuxDeviceList, ASectionWithoutAnIntegerEndsTheList) {
    const std::string reply = Plist(
        "<key>DeviceID</key><integer>1</integer><key>ConnectionType</key><string>USB</string>"
        "<key>DeviceID</key><string>nope</string>"
        "<key>DeviceID</key><integer>2</integer><key>ConnectionType</key><string>USB</string>");
    // The third key is its own section, so the second holds no integer at all.
    const std::vector<UsbmuxDevice> expected = {{1, "", "USB"}};
    EXPECT_EQ(ParseUsbmuxDeviceList(reply), expected);
}

TEST(UsbmuxDeviceList, EdgesOfTheTextAreNoDevices) {
    // A list with no DeviceID key gives an empty vector, not none.
    EXPECT_EQ(ParseUsbmuxDeviceList(Plist("<key>DeviceList</key><array></array>")),
              std::vector<UsbmuxDevice>{});
    // A value cut off by the end of the text is an empty field.
    const std::string cut = "<plist></plist><key>DeviceID</key><integer>8</integer>"
                            "<key>SerialNumber</key><string>unterminated";
    // "<plist></plist>" satisfies the plist check, and the DeviceID after it is still read.
    EXPECT_EQ(ParseUsbmuxDeviceList(cut), (std::vector<UsbmuxDevice>{{8, "", ""}}));
}

// Reading the serial as AB, newline, CD, escape, "[2J", delete: the newline, escape and delete
// bytes each become '?', and printable bytes stay.
TEST(UsbmuxDeviceList, ControlBytesInValuesBecomeQuestionMarks) {
    const std::string reply =
        Plist("<key>DeviceID</key><integer>1</integer><key>SerialNumber</key>"
              "<string>AB\nCD\x1b[2J\x7f</string><key>ConnectionType</key><string>USB</string>");
    const auto devices = ParseUsbmuxDeviceList(reply);
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0].serialNumber, "AB?CD?[2J?");
}

// Refusals come from three sources. The first five cases lack "<plist" followed by "</plist>". The
// next three have an id outside int32 or longer than 18 digits. The rest have id text that is not
// an optional '-' plus digits, including empty text and a bare '-'.
TEST(UsbmuxDeviceList, MalformedRepliesAreRefused) {
    const char* const cases[] = {
        "",
        "garbage",
        "<key>DeviceID</key><integer>1</integer>",        // no property list around it
        "<plist><key>DeviceID</key><integer>1</integer>", // never closed
        "</plist><plist>",
        "<plist><key>DeviceID</key><integer>2147483648</integer></plist>",
        "<plist><key>DeviceID</key><integer>-2147483649</integer></plist>",
        "<plist><key>DeviceID</key><integer>99999999999999999999999</integer></plist>",
        "<plist><key>DeviceID</key><integer>12a</integer></plist>",
        "<plist><key>DeviceID</key><integer> 12</integer></plist>",
        "<plist><key>DeviceID</key><integer>+12</integer></plist>",
        "<plist><key>DeviceID</key><integer></integer></plist>",
        "<plist><key>DeviceID</key><integer>-</integer></plist>",
    };
    for (const char* reply : cases) {
        EXPECT_FALSE(ParseUsbmuxDeviceList(reply).has_value()) << reply;
    }
}

// Both int32 extremes are accepted. The minimum is written as -2147483647 - 1 because the literal
// 2147483648 does not fit in an int.
TEST(UsbmuxDeviceList, IdsAtTheEdgesOfTheRange) {
    const auto devices =
        ParseUsbmuxDeviceList("<plist><key>DeviceID</key><integer>2147483647</integer>"
                              "<key>DeviceID</key><integer>-2147483648</integer></plist>");
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].deviceId, 2147483647);
    EXPECT_EQ((*devices)[1].deviceId, -2147483647 - 1);
}

// Results outside 0..3, non-digit text, a <string> value, an unclosed integer and a missing Number
// key all map to kUsbmuxMalformedReply.
TEST(UsbmuxConnectReply, NumberTable) {
    struct Case {
        std::string reply;
        int result;
    };
    const Case cases[] = {
        {testing::ConnectResultPlist(0), 0},
        {testing::ConnectResultPlist(1), 1},
        {testing::ConnectResultPlist(2), 2},
        {testing::ConnectResultPlist(3), 3},
        {testing::ConnectResultPlist(5), kUsbmuxMalformedReply},
        {testing::ConnectResultPlist(-1), kUsbmuxMalformedReply},
        {"<key>Number</key><integer>4294967296</integer>", kUsbmuxMalformedReply},
        {"<key>Number</key><integer>x</integer>", kUsbmuxMalformedReply},
        {"<key>Number</key><string>0</string>", kUsbmuxMalformedReply},
        {"<key>Number</key><integer>0", kUsbmuxMalformedReply},
        {"<key>MessageType</key><string>Result</string>", kUsbmuxMalformedReply},
        {"", kUsbmuxMalformedReply},
        // The first integer behind the key, wherever it is.
        {"<key>Number</key><string>x</string><integer>2</integer>", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUsbmuxConnectResult(c.reply), c.result) << c.reply;
}

// Leading zeros and "-0" are accepted. Eighteen nines is the longest text taken, and a 19th digit
// is refused before any range check.
TEST(PlistInteger, Table) {
    struct Case {
        const char* text;
        int64_t min, max;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0", 0, 3, 0},
        {"3", 0, 3, 3},
        {"4", 0, 3, std::nullopt},
        {"-0", 0, 3, 0},
        {"007", 0, 10, 7},
        {"-7", -10, 10, -7},
        {"999999999999999999", 0, INT64_MAX, 999999999999999999},
        {"1000000000000000000", 0, INT64_MAX, std::nullopt}, // 19 digits
        {"", 0, 3, std::nullopt},
        {"1 ", 0, 3, std::nullopt},
        {"0x1", 0, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParsePlistInteger(c.text, c.min, c.max), c.value) << c.text;
    }
}

// Only devices whose ConnectionType is exactly "USB" qualify. With no wanted serial, the first
// such index, 2, is chosen. A wanted serial must match in case and length, and a match on a
// non-USB device gives -1.
TEST(EligibleDevice, UsbOnlyAndTheWantedSerial) {
    const std::vector<UsbmuxDevice> devices = {
        {1, "NET", "Network"}, {2, "AAA", "usb"}, {3, "BBB", "USB"}, {4, "CCC", "USB"}};
    struct Case {
        const char* wanted;
        int index;
    };
    const Case cases[] = {
        {"", 2}, {"CCC", 3}, {"BBB", 2}, {"NET", -1}, {"AAA", -1}, {"ccc", -1}, {"CC", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindEligibleUsbmuxDevice(devices, c.wanted), c.index) << c.wanted;
    }
    // An empty list has no eligible device.
    EXPECT_EQ(FindEligibleUsbmuxDevice({}, ""), -1);
}

} // namespace
} // namespace quillspring
