// The iOS cable tier as start-up runs it: Apple Mobile Device Service on 127.0.0.1:27015, tunnels
// to the device app's port 27184, each tunnel's socket handed to a session, the phases kept in
// UsbmuxServiceUnreachable.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "host/usbmux/tcp_usbmux_transport_win.h"
#include "host/usbmux/usbmux_thread.h"

namespace quillspring {

// Starts the tier's thread; destroying the result joins it (set `quit` first). `session` runs one
// tunnel and closes its socket; empty: each tunnel is logged and closed.
std::unique_ptr<UsbmuxThread> StartUsbmuxTier(const std::atomic<bool>& quit,
                                              std::string wantedSerial,
                                              UsbmuxTunnelSession session);

}  // namespace quillspring
