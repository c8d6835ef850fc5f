// The --usbmux-list command: lists the devices Apple Mobile Device Service sees, the columns of
// each, and the device the cable tier would dial. Exit codes: 0 listed, 2 the service is not
// reachable, 3 the listing failed. Called by start-up with Winsock already started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/usbmux/usbmux_client.h"

namespace quillspring {

inline constexpr int kUsbmuxListExitOk = 0;
inline constexpr int kUsbmuxListExitUnreachable = 2;
inline constexpr int kUsbmuxListExitFailed = 3;

struct UsbmuxListReport {
    std::string text;
    int exitCode = kUsbmuxListExitOk;
};

// What the command prints for a listing result and its devices.
UsbmuxListReport DescribeUsbmuxListing(int result, const std::vector<UsbmuxDevice>& devices,
                                       std::string_view wantedSerial);

// Lists, prints the report on standard output and returns its exit code.
int RunUsbmuxListCommand(const UsbmuxTransportFactory& openTransport,
                         std::string_view wantedSerial);

} // namespace quillspring
