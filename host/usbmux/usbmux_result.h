// Result codes of the usbmux client: the service's own Connect results 0..3 and the client's
// negative ones. Functions return them as int, since the service may answer any number.
#pragma once

namespace quillspring {

enum UsbmuxResult : int {
    kUsbmuxOk = 0,
    kUsbmuxBadCommand = 1,
    kUsbmuxDeviceNotConnected = 2,
    kUsbmuxPortUnavailable = 3,
    kUsbmuxMalformedReply = -1,
    kUsbmuxTransportError = -2,
    kUsbmuxServiceAbsent = -3,
};

// "OK", "bad command", ... ; "unknown" for any other value.
const char* UsbmuxResultName(int result);

} // namespace quillspring
