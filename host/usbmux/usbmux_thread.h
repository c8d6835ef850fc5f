// The iOS cable tier's thread body: runs the serve loop with the device app's port and the wanted
// serial, logs its phases as "[bridge] usbmux: ..." lines and keeps the service-unreachable flag
// that new sessions of every tier announce. Start-up runs it on a thread of its own when the
// `usbmux` setting is on or a serial is wanted, and joins it after setting the quit signal.
//
// Stopping: the loop reads `quitRequested` at the top of every pass, and its waits between
// attempts go through `waitForQuit`, which ends early when quit is set. A running session is the
// session's to end (the tray stops every socket session at quit).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "host/usbmux/usbmux_serve_loop.h"
#include "host/usbmux/usbmux_status.h"

namespace quillspring {

struct UsbmuxThreadConfig {
    std::string wantedSerial;
    uint16_t devicePort = kUsbmuxDeviceAppPort;
    UsbmuxTransportFactory openTransport;
    // Empty: each tunnel is logged and closed.
    UsbmuxTunnelServer serve;
    std::function<bool()> quitRequested;
    // Waits that long, or less when quit is set meanwhile.
    std::function<void(uint32_t milliseconds)> waitForQuit;
    std::atomic<bool>* serviceUnreachable = &UsbmuxServiceUnreachable;
};

// Returns when quit has been requested.
void UsbmuxThread(const UsbmuxThreadConfig& config);

} // namespace quillspring
