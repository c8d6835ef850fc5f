// The host's byte channel over an accepted loopback socket, so that the host's own session code
// can run against the device simulator on real sockets in both builds.
#pragma once

#include <memory>

#include "common/stream_socket.h"
#include "host/transport/socket_channel.h"

namespace quillspring::device_sim {

// Accepts one connection on a listening socket and wraps it; null when accepting failed.
std::unique_ptr<OwningSocketChannel> AcceptChannel(IListeningSocket& listener);

} // namespace quillspring::device_sim
