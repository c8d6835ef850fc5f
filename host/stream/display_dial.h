// The dial of the display driver's loopback listener, shared by every session. Each session opens
// its own connection (one virtual monitor per connection); a failed dial makes the caller hold
// the session and dial again.
#pragma once

#include <cstdint>
#include <memory>

#include "common/stream_socket.h"
#include "host/stream/host_messages.h"

namespace quillspring {

// A connection to 127.0.0.1:port with TCP_NODELAY, or null when nothing answers there; a driver
// that is down is noticed at once, also on Windows. Its Abort wakes a relay blocked on a driver
// that sends nothing. The port is fixed in the product; tests dial their own listeners.
inline std::unique_ptr<IStreamSocket> DialDisplayDriver(uint16_t port = kDisplayDriverPort) {
    return ConnectToLoopback(port);
}

} // namespace quillspring
