// One request and its reply over a scripted service connection: the header's limits, transport
// failures, and what listing and connecting make of the replies.
#include "host/usbmux/usbmux_client.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"
#include "host/usbmux/usbmux_packet.h"

namespace quillspring {
namespace {

using testing::ReplyHeader;
using testing::ReplyPacket;
using testing::ScriptedUsbmuxService;

// Appends text bytes to a packet, for answers whose payload is short or trails past the header.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, std::string_view b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Traces each answer through one exchange; bytesReceived counts only successful Receive calls. For
// example, "hello" is 16 header bytes plus 5 payload bytes, 21 in all. A total of 15 stops after
// the 16 header bytes, and 10 bytes of header fail the first Receive, so 0 is counted.
TEST(UsbmuxExchange, ReplyTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        int result;
        std::string reply;    // when the result is 0
        size_t bytesReceived; // what the client read of the answer
    };
    const std::vector<Case> cases = {
        {"plain reply", ReplyPacket("hello", 1), kUsbmuxOk, "hello", 21},
        {"header only, total 16", ReplyHeader(16, 1), kUsbmuxOk, "", 16},
        {"total 15", Concat(ReplyHeader(15, 1), "x"), kUsbmuxMalformedReply, "", 16},
        // Nothing of the announced payload is read, so nothing of it is allocated or awaited.
        {"total 8 MiB + 1", Concat(ReplyHeader(0x800001, 1), "payload"), kUsbmuxMalformedReply, "",
         16},
        {"closed inside the header", std::vector<uint8_t>(10, 0), kUsbmuxTransportError, "", 0},
        {"closed inside the payload", Concat(ReplyHeader(100, 1), "short"), kUsbmuxTransportError,
         "", 16},
        {"closed before anything", {}, kUsbmuxTransportError, "", 0},
    };
    // Each case gets a fresh service with one scripted step, so index 0 of Received() is this
    // exchange's connection.
    for (const Case& c : cases) {
        ScriptedUsbmuxService service;
        service.Answer(c.answer);
        auto transport = service.Factory()();
        ASSERT_TRUE(transport);
        // The sentinel shows that the output is written only when the result is kUsbmuxOk.
        std::string reply = "untouched";
        EXPECT_EQ(UsbmuxExchange(*transport, "request", 1, reply), c.result) << c.name;
        EXPECT_EQ(reply, c.result == kUsbmuxOk ? c.reply : "untouched") << c.name;
        EXPECT_EQ(service.Received()[0], c.bytesReceived) << c.name;
    }
}

// The bytes sent on the connection must equal the whole built packet, carrying the request's tag
// 5.
TEST(UsbmuxExchange, SendsHeaderAndPayloadAsOnePacket) {
    ScriptedUsbmuxService service;
    service.Answer(ReplyPacket("", 5));
    auto transport = service.Factory()();
    std::string reply;
    ASSERT_EQ(UsbmuxExchange(*transport, "abc", 5, reply), kUsbmuxOk);
    EXPECT_EQ(service.Sent()[0], BuildUsbmuxPacket("abc", 5));
}

TEST(UsbmuxExchange, ASendFailureIsATransportError) {
    ScriptedUsbmuxService service;
    service.FailSends();
    auto transport = service.Factory()();
    std::string reply;
    EXPECT_EQ(UsbmuxExchange(*transport, "abc", 1, reply), kUsbmuxTransportError);
    // The exchange returns after the failed send without calling Receive, so nothing is counted.
    EXPECT_EQ(service.Received()[0], 0u);
}

// The sent packet must carry tag 1, the tag the listing uses, and the connection must be gone once
// the listing returns.
TEST(UsbmuxListing, ListsOverItsOwnConnection) {
    ScriptedUsbmuxService service;
    service.Answer(ReplyPacket(
        testing::DeviceListPlist({{6, "SER6", "USB"}}, testing::DeviceListLayout::Nested), 1));
    std::vector<UsbmuxDevice> devices;
    ASSERT_EQ(ListUsbmuxDevices(service.Factory(), devices), kUsbmuxOk);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceId, 6);
    EXPECT_EQ(devices[0].serialNumber, "SER6");
    EXPECT_EQ(devices[0].connectionType, "USB");
    EXPECT_EQ(service.Sent()[0], BuildUsbmuxPacket(BuildListDevicesMessage(), 1));
    EXPECT_EQ(service.alive(), 0) << "the listing connection is closed before returning";
}

// Each failure is returned unchanged, and a preloaded one-entry list shows that devices is left
// alone.
TEST(UsbmuxListing, FailuresComeBackUnchanged) {
    struct Case {
        const char* name;
        std::function<void(ScriptedUsbmuxService&)> script;
        int result;
    };
    const Case cases[] = {
        {"service away", [](ScriptedUsbmuxService& s) { s.Unreachable(); }, kUsbmuxServiceAbsent},
        {"hangs up", [](ScriptedUsbmuxService& s) { s.Answer({}); }, kUsbmuxTransportError},
        {"oversized", [](ScriptedUsbmuxService& s) { s.Answer(ReplyHeader(0x800001, 1)); },
         kUsbmuxMalformedReply},
        {"not a property list",
         [](ScriptedUsbmuxService& s) { s.Answer(ReplyPacket("<html></html>", 1)); },
         kUsbmuxMalformedReply},
        {"id out of range",
         [](ScriptedUsbmuxService& s) {
             // The case marks this DeviceID as out of range; it must make the whole listing
             // malformed.
             s.Answer(
                 ReplyPacket("<plist><key>DeviceID</key><integer>4294967297</integer></plist>", 1));
         },
         kUsbmuxMalformedReply},
    };
    for (const Case& c : cases) {
        ScriptedUsbmuxService service;
        c.script(service);
        std::vector<UsbmuxDevice> devices = {{1, "kept", "USB"}};
        EXPECT_EQ(ListUsbmuxDevices(service.Factory(), devices), c.result) << c.name;
        EXPECT_EQ(devices.size(), 1u) << c.name << ": the list is left alone on failure";
    }
}

// Service results 0 and 3 map to kUsbmuxOk and kUsbmuxPortUnavailable, 5 lies outside 0..3 and is
// malformed, and a total of 15 or silence fails before parsing. The request is checked in every
// case, because it is sent before any reply is read.
TEST(UsbmuxConnecting, ResultsAndTheRequestSent) {
    struct Case {
        std::vector<uint8_t> answer;
        int result;
    };
    const Case cases[] = {
        {ReplyPacket(testing::ConnectResultPlist(0), 2), kUsbmuxOk},
        {ReplyPacket(testing::ConnectResultPlist(3), 2), kUsbmuxPortUnavailable},
        {ReplyPacket(testing::ConnectResultPlist(5), 2), kUsbmuxMalformedReply},
        {ReplyPacket("<plist></plist>", 2), kUsbmuxMalformedReply},
        {ReplyHeader(15, 2), kUsbmuxMalformedReply},
        {{}, kUsbmuxTransportError},
    };
    for (const Case& c : cases) {
        ScriptedUsbmuxService service;
        service.Answer(c.answer);
        auto transport = service.Factory()();
        // Device 12 and the app port 27184, sent under tag 2.
        EXPECT_EQ(UsbmuxConnect(*transport, 12, 27184), c.result);
        EXPECT_EQ(service.Sent()[0], BuildUsbmuxPacket(BuildConnectMessage(12, 27184), 2));
    }
}

} // namespace
} // namespace quillspring
