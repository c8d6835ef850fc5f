// One usbmux tunnel's socket session, run on the iOS cable tier's thread: a clear session (the
// cable counts as the owner's presence) without the first-byte wait; the HostTransports advisory
// goes out first once the session is built.
#pragma once

#include <winsock2.h>

#include <functional>
#include <vector>

#include "host/transport/socket_tier_win.h"
#include "host/usbmux/usbmux_plist.h"

namespace quillspring {

// Owns the tunnel socket (the registry entry closes it). A tunnel that comes up after the tray
// stopped every session is closed unserved.
void UsbmuxDeviceSession(const SocketTierContext& context,
                         const std::function<std::vector<uint8_t>()>& host_transports,
                         SOCKET tunnel, const UsbmuxDevice& device);

} // namespace quillspring
