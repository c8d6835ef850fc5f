// The --usbmux-list command's text and exit codes.
#include "host/usbmux/usbmux_list_command.h"

#include <gtest/gtest.h>

#include "host/base/log.h"
#include "host/usbmux/testing/scripted_usbmux_service.h"
#include "host/usbmux/testing/usbmux_replies.h"

namespace quillspring {
namespace {

// One Network device, one USB device and one with a negative id and empty fields. The third row
// prints "id=-7" and then 14 spaces: two of id padding, two separators, eight of padding for the
// empty type, and two more before the empty serial.
const std::vector<UsbmuxDevice> kDevices = {
    {3, "a1b2c3d4", "Network"},
    {12345, "00008103-001A2B3C4D5E6F70", "USB"},
    {-7, "", ""},
};

// Covers each branch of DescribeUsbmuxListing without a service: an absent service, two other
// failures, an empty list, a USB pick and a wanted serial with no match.
TEST(UsbmuxListCommand, TextAndExitCodes) {
    struct Case {
        const char* name;
        int result;
        std::vector<UsbmuxDevice> devices;
        const char* wanted;
        int exitCode;
        std::string text;
    };
    // Each case fixes the whole text, so any change in wording or padding shows up as a mismatch.
    const std::vector<Case> cases = {
        {"unreachable",
         kUsbmuxServiceAbsent,
         {},
         "",
         2,
         "[bridge] usbmux: Apple Mobile Device Service is not reachable on 127.0.0.1:27015\n"
         "[bridge] usbmux: install the free Apple Devices app (or iTunes) to enable the iOS "
         "cable tier\n"
         "[bridge] usbmux: WiFi is unaffected - iOS clients can still connect over the LAN\n"},
        {"malformed",
         kUsbmuxMalformedReply,
         {},
         "",
         3,
         "[bridge] usbmux: enumeration failed (malformed reply)\n"},
        {"transport",
         kUsbmuxTransportError,
         {},
         "",
         3,
         "[bridge] usbmux: enumeration failed (transport error)\n"},
        {"no devices",
         kUsbmuxOk,
         {},
         "",
         0,
         "[bridge] usbmux: 0 device(s) visible\n"
         "[bridge] usbmux: no eligible USB device (Network entries are WiFi sync, not a "
         "cable)\n"},
        {"mixed", kUsbmuxOk, kDevices, "", 0,
         "[bridge] usbmux: 3 device(s) visible\n"
         "  id=3     Network   a1b2c3d4\n"
         "  id=12345  USB       00008103-001A2B3C4D5E6F70\n"
         "  id=-7              \n"
         "[bridge] usbmux: would dial id=12345 on port 27184\n"},
        {"wanted serial absent", kUsbmuxOk, kDevices, "a1b2c3d4", 0,
         "[bridge] usbmux: 3 device(s) visible\n"
         "  id=3     Network   a1b2c3d4\n"
         "  id=12345  USB       00008103-001A2B3C4D5E6F70\n"
         "  id=-7              \n"
         "[bridge] usbmux: no eligible USB device (Network entries are WiFi sync, not a "
         "cable)\n"},
    };
    // The case name in the failure message tells which row broke.
    for (const Case& c : cases) {
        const UsbmuxListReport report = DescribeUsbmuxListing(c.result, c.devices, c.wanted);
        EXPECT_EQ(report.text, c.text) << c.name;
        EXPECT_EQ(report.exitCode, c.exitCode) << c.name;
    }
}

// Runs the whole command against a scripted service that answers with one nested device list under
// tag 1. The log must hold exactly the report, and the exit code must be 0.
TEST(UsbmuxListCommand, PrintsWhatTheServiceLists) {
    testing::ScriptedUsbmuxService service;
    service.Answer(testing::ReplyPacket(
        testing::DeviceListPlist({{9, "SER9", "USB"}}, testing::DeviceListLayout::Nested), 1));
    // Captures what HostLog writes during the run so that the report text can be compared.
    ScopedLogCapture log;
    EXPECT_EQ(RunUsbmuxListCommand(service.Factory(), "SER9"), 0);
    EXPECT_EQ(log.Text(), "[bridge] usbmux: 1 device(s) visible\n"
                          "  id=9     USB       SER9\n"
                          "[bridge] usbmux: would dial id=9 on port 27184\n");
}

} // namespace
} // namespace quillspring
