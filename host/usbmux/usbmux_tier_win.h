// The iOS cable tier as the host runs it: Apple Mobile Device Service on 127.0.0.1:27015, tunnels
// to the device app's port 27184, each tunnel's socket handed to a session. What start-up's
// usbmux hooks call. The service's port is a parameter only so that tests can put their fake of
// the service in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/usbmux/tcp_usbmux_transport_win.h"
#include "host/usbmux/usbmux_thread.h"

namespace quillspring {

// The tier's configuration but for the quit signal, which the caller adds before running
// UsbmuxThread. `session` runs one tunnel and closes its socket; empty: each tunnel is logged and
// closed.
UsbmuxThreadConfig TcpUsbmuxThreadConfig(std::string wantedSerial, UsbmuxTunnelSession session,
                                         uint16_t servicePort = kUsbmuxServicePort);

// --usbmux-list against the service on 127.0.0.1:27015; Winsock must be started.
int UsbmuxListCommand(std::string_view wantedSerial, uint16_t servicePort = kUsbmuxServicePort);

} // namespace quillspring
