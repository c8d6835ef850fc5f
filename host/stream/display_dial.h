// The dial of the display driver's loopback listener, shared by every session. Each session opens
// its own connection (one virtual monitor per connection); a failed dial makes the caller hold
// the session and dial again.
#pragma once

#include <cstdint>

#include "host/stream/host_messages.h"

namespace quillspring {

// A connected socket: a SOCKET in the product, a descriptor in the native build.
using DriverSocket = uint64_t;
inline constexpr DriverSocket kNoDriverSocket = ~uint64_t{0};

// A TCP socket with TCP_NODELAY, connected to 127.0.0.1:port with a blocking connect, or
// kNoDriverSocket (the socket closed) when that fails. Winsock must have been started. On Windows
// a refused loopback connect is retried for about 2 s by default; the dial asks for no SYN
// retransmissions, so a driver that is down is noticed at once. The port is fixed in the product;
// tests dial their own listeners.
DriverSocket DialDisplayDriver(uint16_t port = kDisplayDriverPort);
void CloseDriverSocket(DriverSocket socket);

} // namespace quillspring
