// The accessory handshake, the waiting lines and the bulk pipes, against the fake phone.
#include "host/usb/accessory_transport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "common/usb_accessory_ids.h"
#include "host/base/log.h"
#include "host/usb/testing/fake_phone.h"

namespace quillspring {
namespace {

using testing::ControlRecord;
using testing::FakePhone;
using testing::FakePhoneConfig;

// These are the exact lines the code logs, and the tests compare the whole captured log, so any
// extra line fails them. kHandshakeSent expects protocol v2, which the default FakePhone answers.
const std::string kHandshakeSent =
    "[bridge] AOA handshake sent (proto v2); waiting for accessory re-enumeration\n";
const std::string kNoDevice =
    "[bridge] no device on handshake or accessory interface; waiting for plug-in\n";
const std::string kAlreadyAccessory =
    "[bridge] device already in accessory mode (handshake interface gone)\n";

// Builds the bytes SendAccessoryStrings sends for one string: the text followed by a NUL.
std::vector<uint8_t> Bytes(std::string_view text) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

TEST(AccessoryHandshake, SendsProtocolQueryStringsAndStartThenPhoneComesBackAsAccessory) {
    FakePhone phone;
    // Starts at NoDevice to show that a successful handshake resets the notice to None.
    HandshakeNoticeState notices{HandshakeNotice::NoDevice};
    ScopedLogCapture log;

    ASSERT_TRUE(SendAccessoryHandshake(phone, notices));

    const std::vector<ControlRecord> sent = phone.ControlTransfers();
    // One GET_PROTOCOL, six SEND_STRING and one START.
    ASSERT_EQ(sent.size(), 8u);
    // GET_PROTOCOL: device-to-host vendor request 51, two bytes back.
    EXPECT_EQ(sent[0].setup, (UsbSetupPacket{0xC0, 51, 0, 0, 2}));
    // SEND_STRING: host-to-device request 52, index = string number, each with its NUL.
    const char* const strings[] = {
        "quillspring", "quillspring-display",      "quillspring virtual display",
        "1.0",         "https://quillspring.app/", "0001"};
    for (uint16_t i = 0; i < 6; ++i) {
        const std::vector<uint8_t> data = Bytes(strings[i]);
        EXPECT_EQ(sent[1 + i].setup,
                  (UsbSetupPacket{0x40, 52, 0, i, static_cast<uint16_t>(data.size())}))
            << i;
        EXPECT_EQ(sent[1 + i].data, data) << i;
    }
    // START: request 53, no data stage.
    EXPECT_EQ(sent[7].setup, (UsbSetupPacket{0x40, 53, 0, 0, 0}));
    EXPECT_TRUE(sent[7].data.empty());

    EXPECT_EQ(log.Text(), kHandshakeSent);
    EXPECT_EQ(notices.load(), HandshakeNotice::None);
    // The handshake interface is closed on return, and the phone then shows only the accessory
    // interface.
    EXPECT_EQ(phone.OpenInterfaces(), 0);
    EXPECT_TRUE(phone.FindInterfacePath(kAoaHandshakeInterfaceGuid).empty());
    EXPECT_NE(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid), nullptr);
}

TEST(AccessoryHandshake, EndsAtTheFirstRefusalAndReleasesThePhone) {
    struct Case {
        const char* name;
        FakePhoneConfig config;
        size_t transfers;
    };
    // Each case gives the number of control transfers recorded, counting the refused one.
    // stalled_request counts transfers from 0, so a stall at 3 (GET_PROTOCOL, two strings, then
    // the third) leaves 4 records, and a stall at 7 hits START as the eighth.
    FakePhoneConfig version0;
    version0.protocol = 0;
    FakePhoneConfig no_protocol;
    no_protocol.stalled_request = 0;
    FakePhoneConfig half_answer; // a short answer must not be read as a version
    half_answer.protocol = 0x0100;
    half_answer.protocol_answer_bytes = 1;
    FakePhoneConfig third_string;
    third_string.stalled_request = 3;
    FakePhoneConfig start_refused;
    start_refused.stalled_request = 7;
    const Case cases[] = {
        {"protocol version 0", version0, 1}, {"GET_PROTOCOL stalls", no_protocol, 1},
        {"one-byte answer", half_answer, 1}, {"third string refused", third_string, 4},
        {"START refused", start_refused, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePhone phone(c.config);
        HandshakeNoticeState notices{HandshakeNotice::None};
        ScopedLogCapture log;
        EXPECT_FALSE(SendAccessoryHandshake(phone, notices));
        const std::vector<ControlRecord> sent = phone.ControlTransfers();
        EXPECT_EQ(sent.size(), c.transfers);
        const bool start_sent = std::any_of(sent.begin(), sent.end(), [](const ControlRecord& r) {
            return r.setup.request == kAoaStart;
        });
        // START shows up only in the case that let all eight transfers through.
        EXPECT_EQ(start_sent, c.transfers == 8);
        // A failed handshake logs nothing; the waiting lines come only from a missing handshake
        // interface.
        EXPECT_EQ(log.Text(), "");
        EXPECT_EQ(phone.OpenInterfaces(), 0);
        // No refusal leaves the phone switched into accessory mode, and no accessory interface
        // appears.
        EXPECT_FALSE(phone.InAccessoryMode());
        EXPECT_TRUE(phone.FindInterfacePath(kAoaAccessoryInterfaceGuid).empty());
    }
}

TEST(AccessoryHandshake, WaitingLinesArePrintedOncePerChange) {
    HandshakeNoticeState notices{HandshakeNotice::None};
    ScopedLogCapture log;

    FakePhoneConfig unclaimed;
    unclaimed.claimed = false;
    FakePhone nothing(unclaimed);
    // Three polls against an unclaimed phone print the NoDevice line only once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(SendAccessoryHandshake(nothing, notices));
    EXPECT_EQ(log.Text(), kNoDevice);

    FakePhoneConfig accessory;
    accessory.accessory = true;
    FakePhone switched(accessory);
    // A phone that shows only the accessory interface changes the notice, so its line also prints
    // just once.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(SendAccessoryHandshake(switched, notices));
    EXPECT_EQ(log.Text(), kNoDevice + kAlreadyAccessory);

    // Reaching a claimed phone clears the state, so losing it is reported again.
    FakePhone claimed;
    EXPECT_TRUE(SendAccessoryHandshake(claimed, notices));
    EXPECT_FALSE(SendAccessoryHandshake(nothing, notices));
    EXPECT_EQ(log.Text(), kNoDevice + kAlreadyAccessory + kHandshakeSent + kNoDevice);
}

TEST(AccessoryHandshake, AccessoryShowsUpOnlyAfterReEnumeration) {
    FakePhoneConfig config;
    // The fake shows no accessory interface for the first two lookups after START.
    config.lookups_before_accessory = 2;
    FakePhone phone(config);
    HandshakeNoticeState notices;
    ASSERT_TRUE(SendAccessoryHandshake(phone, notices));
    EXPECT_EQ(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid), nullptr);
    EXPECT_EQ(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid), nullptr);
    EXPECT_NE(OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid), nullptr);
    // While it switches, it is neither: a second handshake finds no handshake interface.
    EXPECT_FALSE(SendAccessoryHandshake(phone, notices));
    // The accessory interface is visible by now, so the notice becomes AlreadyAccessory.
    EXPECT_EQ(notices.load(), HandshakeNotice::AlreadyAccessory);
}

TEST(BulkPipePair, PicksTheLastBulkPipeOfEachDirection) {
    using T = UsbPipeType;
    struct Case {
        const char* name;
        std::vector<UsbPipeInfo> pipes;
        std::optional<BulkPipePair> pair;
    };
    // The expected pairs follow the last-wins rule; in "two bulk IN", 0x83 replaces 0x81.
    const Case cases[] = {
        {"one pair", {{T::Bulk, 0x81}, {T::Bulk, 0x01}}, BulkPipePair{0x81, 0x01}},
        {"two bulk IN",
         {{T::Bulk, 0x81}, {T::Bulk, 0x02}, {T::Bulk, 0x83}},
         BulkPipePair{0x83, 0x02}},
        {"two bulk OUT",
         {{T::Bulk, 0x01}, {T::Bulk, 0x82}, {T::Bulk, 0x03}},
         BulkPipePair{0x82, 0x03}},
        {"interrupt ignored",
         {{T::Interrupt, 0x83}, {T::Bulk, 0x81}, {T::Bulk, 0x02}, {T::Interrupt, 0x04}},
         BulkPipePair{0x81, 0x02}},
        {"only IN", {{T::Bulk, 0x81}, {T::Interrupt, 0x02}}, std::nullopt},
        {"only OUT", {{T::Bulk, 0x01}}, std::nullopt},
        {"no endpoints", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePhoneConfig config;
        config.accessory = true;
        config.accessory_pipes = c.pipes;
        FakePhone phone(config);
        auto usb = OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid);
        ASSERT_NE(usb, nullptr);
        EXPECT_EQ(FindBulkPipePair(*usb), c.pair);
    }
}

TEST(BulkPipePair, PolicyOfEachPipe) {
    FakePhoneConfig config;
    config.accessory = true;
    FakePhone phone(config);
    auto usb = OpenWinUsbInterface(phone, kAoaAccessoryInterfaceGuid);
    ASSERT_NE(usb, nullptr);
    ConfigureAccessoryPipes(*usb, {0x81, 0x01});
    EXPECT_EQ(phone.Policy(0x81, UsbPipePolicy::AllowPartialReads), 1u);
    EXPECT_EQ(phone.Policy(0x01, UsbPipePolicy::ShortPacketTerminate), 1u);
    EXPECT_EQ(phone.Policy(0x01, UsbPipePolicy::TransferTimeoutMs), 2000u);
    // ConfigureAccessoryPipes leaves the IN pipe's time-out unset; only SetInPipeTimeout sets it.
    EXPECT_EQ(phone.Policy(0x81, UsbPipePolicy::TransferTimeoutMs), std::nullopt);

    ScopedLogCapture log;
    SetInPipeTimeout(*usb, 0x81, 250);
    SetInPipeTimeout(*usb, 0x81, 0);
    // Both calls reach the phone in order, including the 0 that turns the time-out off.
    EXPECT_EQ(phone.InTimeoutHistory(), (std::vector<uint32_t>{250, 0}));
    // A refused policy is logged with its code.
    SetInPipeTimeout(*usb, 0x05, 250);
    // The fake refuses the policy on pipe 0x05, and the line carries the label passed to SetPolicy
    // together with the error code.
    EXPECT_EQ(log.Text(),
              "[bridge] WinUsb_SetPipePolicy(IN, PIPE_TRANSFER_TIMEOUT) failed err=87\n");
}

} // namespace
} // namespace quillspring
