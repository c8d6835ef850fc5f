/*
 * Maps a usbmux result code to the short text used in status and log lines, covering the service's
 * Connect results 0 to 3 and the client's own negative failures; every other number, such as 42,
 * reads as "unknown".
 */
#include "host/usbmux/usbmux_result.h"

namespace quillspring {

const char* UsbmuxResultName(int result) {
    switch (result) {
    case kUsbmuxOk:
        return "OK";
    case kUsbmuxBadCommand:
        return "bad command";
    case kUsbmuxDeviceNotConnected:
        return "device not connected";
    case kUsbmuxPortUnavailable:
        return "port not available (app not listening yet)";
    case kUsbmuxMalformedReply:
        return "malformed reply";
    case kUsbmuxTransportError:
        return "transport error";
    case kUsbmuxServiceAbsent:
        return "Apple Mobile Device Service not reachable";
    default:
        return "unknown";
    }
}

} // namespace quillspring
