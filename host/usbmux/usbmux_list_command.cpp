/*
 * Turns the outcome of a usbmux device listing into the --usbmux-list command's text and exit
 * code. DescribeUsbmuxListing depends only on the result code, the devices and the wanted serial,
 * so tests can check it without a service. RunUsbmuxListCommand lists through the transport
 * factory, passes the outcome to DescribeUsbmuxListing and logs the text it gets back.
 */
#include "host/usbmux/usbmux_list_command.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/base/log.h"

namespace quillspring {
namespace {

void AppendFormat(std::string& out, const char* format, ...) QS_PRINTF_FORMAT(2, 3);

// Formats twice. A measuring vsnprintf runs on a copy of the arguments, since a va_list is used up
// once read. The real write then goes into n + 1 new bytes so the terminator fits, and the final
// resize trims that byte off. A zero or negative count (empty output or a formatting error)
// appends nothing.
void AppendFormat(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, args);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(args);
}

} // namespace

UsbmuxListReport DescribeUsbmuxListing(int result, const std::vector<UsbmuxDevice>& devices,
                                       std::string_view wantedSerial) {
    UsbmuxListReport report;
    // Checked before the generic failure branch so that an absent service gets its own hints and
    // exit code 2; any other non-Ok result gives exit code 3.
    if (result == kUsbmuxServiceAbsent) {
        AppendFormat(report.text,
                     "[bridge] usbmux: Apple Mobile Device Service is not reachable on "
                     "127.0.0.1:%u\n"
                     "[bridge] usbmux: install the free Apple Devices app (or iTunes) to enable "
                     "the iOS cable tier\n"
                     "[bridge] usbmux: WiFi is unaffected - iOS clients can still connect over "
                     "the LAN\n",
                     static_cast<unsigned>(kUsbmuxServicePort));
        report.exitCode = kUsbmuxListExitUnreachable;
        return report;
    }
    if (result != kUsbmuxOk) {
        AppendFormat(report.text, "[bridge] usbmux: enumeration failed (%s)\n",
                     UsbmuxResultName(result));
        report.exitCode = kUsbmuxListExitFailed;
        return report;
    }
    AppendFormat(report.text, "[bridge] usbmux: %zu device(s) visible\n", devices.size());
    for (const UsbmuxDevice& device : devices) {
        // %-4d pads short ids without cutting long ones: id 3 is followed by three padding spaces,
        // while 12345 prints whole and widens its row.
        AppendFormat(report.text, "  id=%-4d  %-8s  %s\n", static_cast<int>(device.deviceId),
                     device.connectionType.c_str(), device.serialNumber.c_str());
    }
    // A negative index means no device qualifies; the listing still exits with 0.
    const int eligible = FindEligibleUsbmuxDevice(devices, wantedSerial);
    if (eligible < 0) {
        report.text += "[bridge] usbmux: no eligible USB device (Network entries are WiFi sync, "
                       "not a cable)\n";
    } else {
        AppendFormat(report.text, "[bridge] usbmux: would dial id=%d on port %u\n",
                     static_cast<int>(devices[static_cast<size_t>(eligible)].deviceId),
                     static_cast<unsigned>(kUsbmuxDeviceAppPort));
    }
    return report;
}

int RunUsbmuxListCommand(const UsbmuxTransportFactory& openTransport,
                         std::string_view wantedSerial) {
    std::vector<UsbmuxDevice> devices;
    const int result = ListUsbmuxDevices(openTransport, devices);
    const UsbmuxListReport report = DescribeUsbmuxListing(result, devices, wantedSerial);
    // Passing the text as an argument keeps a '%' inside a serial from being read as a format
    // directive.
    HostLog("%s", report.text.c_str());
    return report.exitCode;
}

} // namespace quillspring
